/*
 * Runs a probe command as a child process and races its exit against a timer; build, spawn, wait
 * and exit status failures each return their own text.
 */
#include "app/probe/command_check.h"

#include <boost/asio/this_coro.hpp>

#include "app/process/child_process.h"
#include "rt/time.h"

namespace qel::app {

boost::asio::awaitable<Result<>> run_command_check(const CommandValue& command,
                                                   const ProbeContext& context,
                                                   std::chrono::milliseconds timeout) {
  using rt::operator||;
  auto built = command_from_value(command, context.work_dir, context.env);
  if (!built) co_return fail("probe command: " + built.error().message());
  built->stdin_mode = Stdio::Inherit;
  built->stdout_mode = Stdio::Null;
  built->stderr_mode = Stdio::Null;
  auto child = spawn_process(co_await boost::asio::this_coro::executor, *built);
  if (!child) co_return fail("probe command failed to start: " + child.error().message());

  // The operator gives a variant of the first to finish, index 0 for the exit and 1 for the timer,
  // and cancels the other.
  auto waited = co_await (child->wait() || rt::sleep_for(timeout));
  if (waited.index() == 1) {
    // Reaped before the check ends, so a slow command never piles up behind later checks.
    if (child->kill()) {
      // The race cancelled the first wait, so the child needs a second one; its status is dropped
      // because the check has already timed out.
      auto reaped = co_await child->wait();
      (void)reaped;
    }
    co_return fail("probe command timed out");
  }
  auto& status = std::get<0>(waited);
  if (!status) co_return fail("probe command failed: " + status.error().message());
  if (!status->success()) co_return fail("probe command exited with " + status->text());
  co_return Result<>{};
}

}  // namespace qel::app
