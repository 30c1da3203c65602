#include "app/lifecycle/run_phase.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "app/process/child_process.h"
#include "rt/blocking.h"
#include "rt/time.h"

namespace qel::app {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

AppError phase_error(std::string message) {
  return AppError(AppErrorKind::Other, std::move(message));
}

// A limit too far away for the clock counts as none (about 146 years).
std::optional<steady_clock::duration> wait_limit(std::optional<WholeSeconds> timeout) {
  if (!timeout) return std::nullopt;
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::seconds>(steady_clock::duration::max()) / 2;
  if (timeout->count() > static_cast<std::uint64_t>(kMax.count())) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(timeout->count()));
}

// Waits for both pumps together, at most `limit`, then ends those still reading (their read
// ends close) and waits for them to stop, so no line reaches the callback after the run.
asio::awaitable<void> drain(const OutputPump& out, const OutputPump& err,
                            steady_clock::duration limit) {
  using rt::operator&&;
  co_await (out.join_within(limit) && err.join_within(limit));
  for (const OutputPump* pump : {&out, &err}) {
    if (pump->is_finished()) continue;
    pump->abort();
    co_await pump->join_within(limit);
  }
}

asio::awaitable<AppResult<RebootCheck>> finish_blocking(std::optional<RebootShim> shim,
                                                        AppResult<> outcome) {
  auto job = [shim = std::move(shim), outcome = std::move(outcome)]() mutable {
    return finish_phase_reboot(shim, std::move(outcome));
  };
  auto check = co_await rt::spawn_blocking(std::move(job));
  co_return check;
}

}  // namespace

asio::awaitable<AppResult<>> run_phase_process(std::string phase, ProcessCommand command,
                                               std::optional<WholeSeconds> timeout,
                                               OutputLineCallback on_line,
                                               steady_clock::duration drain_limit) {
  if (!on_line) on_line = make_output_callback([](OutputStream, std::string_view) {});
  command.stdin_mode = Stdio::Inherit;
  command.stdout_mode = Stdio::Piped;
  command.stderr_mode = Stdio::Piped;
  const auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_process(ex, command);
  if (!spawned) {
    co_return std::unexpected(phase_error("run " + phase + " phase: " + spawned.error().message()));
  }
  ChildProcess child = std::move(*spawned);
  auto stdout_pipe = child.take_stdout();
  auto stderr_pipe = child.take_stderr();
  if (!stdout_pipe || !stderr_pipe) {
    kill_child(child);
    co_return std::unexpected(
        phase_error(phase + (stdout_pipe ? " phase stderr not piped" : " phase stdout not piped")));
  }
  const auto out = spawn_output_pump(ex, std::move(*stdout_pipe), OutputStream::Stdout, on_line);
  const auto err = spawn_output_pump(ex, std::move(*stderr_pipe), OutputStream::Stderr, on_line);

  // None: the limit passed first.
  std::optional<Result<ExitStatus>> ended;
  const auto limit = wait_limit(timeout);
  if (!limit) {
    ended = co_await child.wait();
  } else if (*limit == steady_clock::duration::zero()) {
    // A zero limit is one look at the process, not a race against an expired timer.
    auto now = child.try_wait();
    if (!now) {
      ended.emplace(std::unexpected(now.error()));
    } else if (*now) {
      ended.emplace(**now);
    }
  } else {
    ended = co_await rt::timeout(*limit, child.wait());
  }

  if (!ended) {
    if (child.kill()) {
      auto ignored = co_await child.wait();
      (void)ignored;
    }
    co_await drain(out, err, drain_limit);
    co_return std::unexpected(phase_error(phase + " phase timed out"));
  }
  if (!*ended) {
    // Nothing more is known of the process; its output is not waited for.
    out.abort();
    err.abort();
    co_return std::unexpected(phase_error("run " + phase + " phase: " + ended->error().message()));
  }
  co_await drain(out, err, drain_limit);
  const ExitStatus status = **ended;
  if (status.success()) co_return AppResult<>{};
  co_return std::unexpected(phase_error(phase + " phase exited with " + status.text()));
}

AppResult<RebootCheck> finish_phase_reboot(const std::optional<RebootShim>& shim,
                                           AppResult<> outcome) {
  if (!shim) {
    if (!outcome) return std::unexpected(outcome.error());
    return RebootCheck::none();
  }
  if (outcome) return check_reboot_request(*shim);
  clear_phase_reboot(*shim);
  return std::unexpected(outcome.error());
}

asio::awaitable<AppResult<RebootCheck>> run_phase(PhaseRun run) {
  const CommandPhase* record = run.record ? &*run.record : nullptr;
  auto resolved = resolve_phase_command(run.phase, run.app, record, run.app_dir);
  if (!resolved) co_return std::unexpected(resolved.error());
  if (!resolved->command) {
    AppResult<> nothing_ran;
    auto check = co_await finish_blocking(std::move(run.shim), std::move(nothing_ran));
    co_return check;
  }

  auto env = co_await build_phase_env(run.resolver, std::nullopt, run.version, run.shim,
                                      std::move(run.entries));
  if (!env) co_return std::unexpected(env.error());

  AppResult<> outcome;
  auto command = command_from_value(*resolved->command, run.app_dir, env->vars);
  if (!command) {
    outcome = std::unexpected(command.error());
  } else {
    outcome = co_await run_phase_process(run.phase, std::move(*command), resolved->timeout,
                                         run.on_line, run.drain_limit);
  }

  co_await remove_phase_files_blocking(std::move(*env));

  auto check = co_await finish_blocking(std::move(run.shim), std::move(outcome));
  co_return check;
}

}  // namespace qel::app
