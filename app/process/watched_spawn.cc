#include "app/process/watched_spawn.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <utility>

#include "rt/blocking.h"

namespace qel::app {

namespace asio = boost::asio;

asio::awaitable<Result<ChildProcess>> spawn_watched_process(ProcessCommand command,
                                                            std::shared_ptr<GroupWatch> groups) {
  const auto ex = co_await asio::this_coro::executor;
  if (!groups) co_return spawn_process(ex, command);
  command.new_process_group = true;
  auto gated = spawn_gated_process(ex, command);
  if (!gated) co_return std::unexpected(gated.error());
  const int pid = gated->process.pid();
  // The gate goes into the job, which outlives a wait abandoned meanwhile: it then lets the
  // gate close unopened (the handle dropped here hands the child to the reaper).
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto tell_then_open = [groups, pid, abandoned, gate = std::move(gated->gate)]() mutable {
    if (!groups->started(pid)) return Result<>(fail("the agent is stopping"));
    if (abandoned->load()) return Result<>(fail("abandoned"));
    return gate.open();
  };
  Result<> opened;
  try {
    opened = co_await rt::spawn_blocking(std::move(tell_then_open));
  } catch (...) {
    abandoned->store(true);
    throw;
  }
  if (opened) co_return std::move(gated->process);
  // It never ran its command and ends (or has ended) at once.
  (void)gated->process.kill();
  auto reaped = co_await gated->process.wait();
  (void)reaped;
  auto tell_ended = [groups, pid] { groups->ended(pid); };
  co_await rt::spawn_blocking(std::move(tell_ended));
  co_return std::unexpected(opened.error());
}

}  // namespace qel::app
