/*
 * Runs the task that keeps the node's DNS on the agent resolver. It first undoes an earlier run,
 * applies the current zones, and then loops: next_wake picks a reason to act, and apply_current or
 * a last remove answers it. The OsDns state travels into each blocking step and back, so steps
 * never overlap, and a step that fails to finish ends the task because the state is lost with it.
 * The drift watch is made only after zones have been applied.
 */
#include "agent/os_dns/supervisor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include <functional>

#include "agent/os_dns/drift.h"
#include "log/log.h"
#include "rt/blocking_step.h"
#include "rt/random.h"
#include "rt/time.h"

namespace qel::agent::os_dns {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "qel_agent::os_dns";

using ZonesReceiver = rt::WatchReceiver<std::optional<Zones>>;

NodeDnsPaths node_paths() {
  return {.resolv_conf = "/etc/resolv.conf",
          .resolved_dir = "/run/systemd/resolve",
          .sys_class_net = "/sys/class/net"};
}

// Runs `op` on the state as one blocking step. False when the step did not run to its end:
// logged, and the state is gone with it.
asio::awaitable<bool> run_step(std::optional<OsDns>& state, std::function<void(OsDns&)> op) {
  std::function<void(std::string_view)> on_panic = [](std::string_view) {
    QEL_ERROR(kTarget, "OS DNS configuration step panicked");
  };
  std::function<void(const rt::StepNotRun&)> on_not_run = [](const rt::StepNotRun& e) {
    QEL_WARN(kTarget, "OS DNS configuration step did not run", {"error", e.message});
  };
  return rt::run_step_in_place(state, std::move(op), std::move(on_panic), std::move(on_not_run));
}

struct Drift {
  std::optional<DriftWatch> watch;
  bool open = false;  // a closed queue is not waited on
};

// Applies the zones value now published (if any) and marks it seen; makes the drift watch
// after the first apply.
asio::awaitable<bool> apply_current(std::optional<OsDns>& state, ZonesReceiver& zones,
                                    Drift& drift, const asio::any_io_executor& ex) {
  // The value is marked seen before it is applied, so one published during the step still counts
  // as a change afterwards.
  auto current = zones.borrow_and_update();
  // With no zones published nothing is touched: what was applied before stays, and no watch is
  // made yet.
  if (!current) co_return true;
  // Shared because the step fills the list on the blocking pool while this coroutine reads it
  // afterwards; copies of the function all reach the same vector.
  auto dirs = std::make_shared<std::vector<fs::path>>();
  const bool want_dirs = !drift.watch.has_value();
  std::function<void(OsDns&)> apply = [value = std::move(*current), dirs, want_dirs](OsDns& d) {
    d.apply(value);
    if (want_dirs) *dirs = drift_watch_paths(d);
  };
  const bool ran = co_await run_step(state, std::move(apply));
  if (!ran) co_return false;
  if (want_dirs) {
    // Starting after the apply keeps the first apply's own writes from waking the task. If no
    // watch could be made, the next apply tries again.
    drift.watch = watch_drift(ex, *dirs);
    drift.open = drift.watch.has_value();
  }
  co_return true;
}

enum class Wake { Stop, Zones, Drift };

// Stands in for the drift queue when there is none to wait on, with the same result type. It ends
// only when the group cancels it as a losing branch.
asio::awaitable<std::optional<DriftSignal>> never() {
  rt::CancellationToken never_cancelled;
  co_await never_cancelled.cancelled();
  co_return std::nullopt;
}

// Waits for cancellation, a zones change or a drift signal. Of those ready at the end of the
// wait one is taken at random, so none starves the others.
asio::awaitable<Wake> next_wake(const rt::CancellationToken& token, ZonesReceiver& zones,
                                Drift& drift) {
  for (;;) {
    auto ex = co_await asio::this_coro::executor;
    auto drift_wait = drift.open ? drift.watch->signals.recv() : never();
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, token.cancelled(), asio::deferred),
        asio::co_spawn(ex, zones.changed(), asio::deferred),
        asio::co_spawn(ex, std::move(drift_wait), asio::deferred));
    // The first branch to finish cancels the others, which then normally carry an error. Each
    // value below is therefore read only together with its error.
    auto [order, cancelled_error, changed_error, changed, drift_error, signal] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // An abort of the task cancels every branch: end here rather than wait again.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    // A clean end with false means the zones' sender is gone, which is handled like a stop.
    const bool closed = !changed_error && !changed;
    bool drifted = false;
    if (drift.open && !drift_error) {
      if (signal) {
        drifted = true;
      } else {
        drift.open = false;  // the watch failed; go on without it
      }
    }
    Wake ready[3];
    std::size_t n = 0;
    if (token.is_cancelled() || closed) ready[n++] = Wake::Stop;
    if (zones.has_changed()) ready[n++] = Wake::Zones;
    if (drifted) ready[n++] = Wake::Drift;
    // Losing the draw costs nothing: a stop is still pending at the next wait, and zones and drift
    // both lead to apply_current, which takes the newest value. With nothing ready, as when the
    // drift queue has just closed, the loop waits again.
    if (n > 0) co_return ready[rt::thread_random().next_u64() % n];
  }
}

}  // namespace

asio::awaitable<void> run_os_dns_supervisor(OsDns os_dns, ZonesReceiver zones,
                                            rt::CancellationToken token,
                                            std::chrono::milliseconds settle_delay,
                                            asio::any_io_executor ex) {
  std::optional<OsDns> state(std::move(os_dns));
  Drift drift;
  std::function<void(OsDns&)> undo = [](OsDns& d) { d.undo_previous_run(); };
  // Has to come before the first apply, so that the apply starts from the node's own configuration
  // and not from what an earlier run generated.
  bool ran = co_await run_step(state, std::move(undo));
  if (!ran) co_return;
  ran = co_await apply_current(state, zones, drift, ex);
  if (!ran) co_return;
  for (;;) {
    const Wake wake = co_await next_wake(token, zones, drift);
    if (wake == Wake::Stop) {
      std::function<void(OsDns&)> remove = [](OsDns& d) { d.remove(); };
      co_await run_step(state, std::move(remove));
      co_return;
    }
    if (wake == Wake::Drift) {
      // One rewrite can raise several signals. Waiting and then emptying the queue folds them into
      // a single apply, which returns at once if the same zones are still in place.
      co_await rt::sleep_for(settle_delay);
      while (drift.watch->signals.try_recv()) {
      }
      QEL_DEBUG(kTarget, "the node's DNS configuration was rewritten; re-asserting");
    }
    ran = co_await apply_current(state, zones, drift, ex);
    if (!ran) co_return;
  }
}

OsDnsHandle OsDns::start(const asio::any_io_executor& ex, const fs::path& data_dir,
                         const rt::SocketAddress& listener, Upstreams upstreams,
                         ZonesReceiver zones, OsDnsOptions options) {
  std::unique_ptr<CommandRunner> runner = std::move(options.runner);
  if (!runner) runner = std::make_unique<SystemCommandRunner>();
  OsDns state(options.paths.value_or(node_paths()), data_dir / "os-dns.json",
              resolver_address(listener), std::move(runner), std::move(upstreams));
  rt::CancellationToken token;
  // The task gets a child token, so cancelling the root kept in the handle reaches it.
  auto task = rt::spawn(ex, run_os_dns_supervisor(std::move(state), std::move(zones), token.child(),
                                                  options.settle_delay, ex));
  return OsDnsHandle{std::move(token), std::move(task)};
}

// Nothing is cancelled until the result is awaited, and the handle must live until then because
// the coroutine uses its members.
asio::awaitable<void> OsDnsHandle::stop() {
  token.cancel();
  auto joined = co_await task.join();
  if (!joined) QEL_WARN(kTarget, "OS DNS supervisor did not stop cleanly", {"error", joined.error().message});
}

}  // namespace qel::agent::os_dns
