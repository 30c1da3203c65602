/*
 * Starts, runs and stops the tasks that watch an app's endpoints. Each task loops through check,
 * debounce, announcement and pause, with its debounce state in its own coroutine frame, so tasks
 * share no mutable state here. Context and callback are shared as const objects. Stopping works by
 * aborting the tasks, with an optional wait for their end.
 */
#include "app/probe/probe_runner.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cassert>
#include <utility>
#include <variant>

#include "app/probe/debounce.h"
#include "rt/time.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;

EndpointTransition transition(const std::string& app, const std::string& endpoint,
                              ReadinessChange change) {
  EndpointTransition t;
  t.app = app;
  t.endpoint = endpoint;
  t.reason = std::move(change.reason);
  t.sequence = change.sequence;
  t.readiness = change.readiness;
  return t;
}

}  // namespace

std::optional<ProbeSet> spawn_probe_tasks(const asio::any_io_executor& ex, std::string app,
                                          std::vector<ProbeSpec> specs, ProbeContext context,
                                          EndpointTransitionCallback callback, ProbeCheck check) {
  if (specs.empty()) return std::nullopt;
  assert(callback && check);
  // Shared ownership keeps the context and callback alive until the last task lets go of them,
  // even after the caller's set is gone.
  auto shared_context = std::make_shared<const ProbeContext>(std::move(context));
  auto shared_callback = std::make_shared<const EndpointTransitionCallback>(std::move(callback));
  ProbeSet set;
  set.tasks.reserve(specs.size());
  for (auto& spec : specs) {
    // The app name and check are copied for each task, while each spec is moved into its own; the
    // coroutine takes them by value because it outlives this call.
    set.tasks.emplace_back(rt::spawn(
        ex, run_probe_task(app, std::move(spec), shared_context, shared_callback, check)));
  }
  return set;
}

void abort_probe_tasks(const ProbeSet& set) {
  for (const auto& task : set.tasks) {
    if (task.handle()) task.handle()->abort();
  }
}

// All aborts go out before the first join, so the tasks wind down together instead of one after
// another. The set is held by reference and must stay alive until this completes.
asio::awaitable<void> end_probe_tasks(const ProbeSet& set) {
  abort_probe_tasks(set);
  for (const auto& task : set.tasks) {
    if (!task.handle()) continue;
    auto ended = co_await task.handle()->join();
    (void)ended;  // aborted, or ended before the abort: either way it has ended
  }
}

asio::awaitable<void> run_probe_task(std::string app, ProbeSpec spec,
                                     std::shared_ptr<const ProbeContext> context,
                                     std::shared_ptr<const EndpointTransitionCallback> callback,
                                     ProbeCheck check) {
  // Transitions are named locals before the co_await (g++ 12 coroutine rule 1,
  // ARCHITECTURE.md).
  if (std::holds_alternative<NoProbe>(spec.kind)) {
    auto ready = transition(app, spec.endpoint, ReadinessChange{Readiness::Ready, {}, 0});
    co_await (*callback)(std::move(ready));
    co_return;
  }
  ProbeState state;
  for (;;) {
    auto result = co_await check(spec, *context);
    // A check may turn the abort of its own waits into an ordinary failure; the abort must
    // still end the task here, before anything is announced.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      // Leaving by exception also discards the result, so an aborted check never counts as a
      // failure.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    auto step = debounce(state, std::move(result));
    // Stored even when there is no change: the first two failures announce nothing, and without
    // this the count would never reach three.
    state = step.state;
    if (step.change) {
      auto change = transition(app, spec.endpoint, std::move(*step.change));
      // Awaited before the next check, so one endpoint's announcements reach the callback one at a
      // time and in sequence order.
      co_await (*callback)(std::move(change));
    }
    // The pause starts after the work: with a 10 s interval, a check of 2 s and no change, checks
    // start about 12 s apart.
    co_await rt::sleep_for(spec.interval);
  }
}

}  // namespace qel::app
