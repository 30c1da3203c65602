#include "agent/pool_loopback/realizer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <functional>

#include "log/log.h"
#include "rt/blocking_step.h"
#include "rt/random.h"

namespace qel::agent::pool_loopback {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "qel_agent::pool_loopback";

using Receiver = PoolAddressWatch::Receiver;

// Runs `op` on the state as one blocking step. False when the step did not run to its end:
// logged, and the state is gone with it.
asio::awaitable<bool> run_step(std::optional<PoolLoopback>& state, std::function<void(PoolLoopback&)> op) {
  std::function<void(std::string_view)> on_panic = [](std::string_view) {
    QEL_ERROR(kTarget, "pool address step panicked");
  };
  std::function<void(const rt::StepNotRun&)> on_not_run = [](const rt::StepNotRun& e) {
    QEL_WARN(kTarget, "pool address step did not run", {"error", e.message});
  };
  return rt::run_step_in_place(state, std::move(op), std::move(on_panic), std::move(on_not_run));
}

// Realizes the value now published (if any) and marks it seen.
asio::awaitable<bool> realize_current(std::optional<PoolLoopback>& state, Receiver& addresses) {
  auto current = addresses.borrow_and_update();
  if (!current) co_return true;
  std::function<void(PoolLoopback&)> realize = [entries = std::move(current->entries)](
                                                   PoolLoopback& p) { p.realize(entries); };
  const bool ran = co_await run_step(state, std::move(realize));
  co_return ran;
}

// Waits for cancellation or a change of the watch; true for a new value, false to stop. Of
// the two ready at the end of the wait one is taken at random.
asio::awaitable<bool> next_value(const rt::CancellationToken& token, Receiver& addresses) {
  for (;;) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, token.cancelled(), asio::deferred),
        asio::co_spawn(ex, addresses.changed(), asio::deferred));
    auto [order, cancelled_error, changed_error, changed] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // An abort of the task cancels every branch: end here rather than wait again.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    const bool stop = token.is_cancelled() || (!changed_error && !changed);
    const bool fresh = addresses.has_changed();
    if (stop && fresh) co_return (rt::thread_random().next_u64() % 2) == 0;
    if (stop) co_return false;
    if (fresh) co_return true;
  }
}

}  // namespace

asio::awaitable<void> run_pool_realizer(PoolLoopback state, Receiver addresses,
                                        rt::CancellationToken token) {
  std::optional<PoolLoopback> held(std::move(state));
  std::function<void(PoolLoopback&)> undo = [](PoolLoopback& p) { p.undo_previous_run(); };
  bool ran = co_await run_step(held, std::move(undo));
  if (!ran) co_return;
  for (;;) {
    ran = co_await realize_current(held, addresses);
    if (!ran) co_return;
    const bool fresh = co_await next_value(token, addresses);
    if (!fresh) break;
  }
  std::function<void(PoolLoopback&)> release = [](PoolLoopback& p) { p.release_all(); };
  co_await run_step(held, std::move(release));
}

PoolLoopbackHandle PoolLoopback::start(const asio::any_io_executor& ex,
                                       const std::filesystem::path& data_dir, Receiver addresses,
                                       std::unique_ptr<CommandRunner> runner) {
  if (!runner) runner = std::make_unique<SystemCommandRunner>();
  PoolLoopback state(data_dir / "pool-loopbacks.json", std::move(runner));
  rt::CancellationToken token;
  auto task = rt::spawn(ex, run_pool_realizer(std::move(state), std::move(addresses), token.child()));
  return PoolLoopbackHandle{std::move(token), std::move(task)};
}

asio::awaitable<void> PoolLoopbackHandle::stop() {
  token.cancel();
  auto joined = co_await task.join();
  if (!joined)
    QEL_WARN(kTarget, "pool address realizer did not stop cleanly",
             {"error", joined.error().message});
}

}  // namespace qel::agent::pool_loopback
