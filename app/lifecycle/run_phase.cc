#include "app/lifecycle/run_phase.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "app/process/child_process.h"
#include "app/process/group_stop.h"
#include "app/process/watched_spawn.h"
#include "rt/blocking.h"
#include "rt/time.h"

namespace qel::app {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr const char* kStopped = " phase stopped: the agent is stopping";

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

// Waits for both pumps together, at most `limit`; past it they drop what they read until
// their pipes close. Either way no line reaches the callback after this returns.
asio::awaitable<void> drain(const OutputPump& out, const OutputPump& err,
                            steady_clock::duration limit) {
  using rt::operator&&;
  co_await (out.join_within(limit) && err.join_within(limit));
  out.discard();
  err.discard();
}

// How the wait for a phase's process ended: its status (or the wait's failure), else the
// time limit or the stop came first.
struct PhaseWait {
  std::optional<Result<ExitStatus>> ended;
  bool stopped = false;
};

asio::awaitable<PhaseWait> wait_for_phase(ChildProcess& child,
                                          std::optional<steady_clock::duration> limit,
                                          const rt::CancellationToken& stop) {
  using rt::operator||;
  PhaseWait out;
  if (limit && *limit == steady_clock::duration::zero()) {
    // A zero limit is one look at the process, not a race against an expired timer.
    auto now = child.try_wait();
    if (!now) {
      out.ended.emplace(std::unexpected(now.error()));
    } else if (*now) {
      out.ended.emplace(**now);
    }
    co_return out;
  }
  if (!limit) {
    auto raced = co_await (child.wait() || stop.cancelled());
    if (raced.index() == 0) {
      out.ended.emplace(std::move(std::get<0>(raced)));
    } else {
      out.stopped = true;
    }
    co_return out;
  }
  auto raced = co_await (child.wait() || stop.cancelled() || rt::sleep_for(*limit));
  if (raced.index() == 0) {
    out.ended.emplace(std::move(std::get<0>(raced)));
  } else {
    out.stopped = raced.index() == 1;
  }
  co_return out;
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

asio::awaitable<AppResult<>> run_phase_process(
    std::string phase, ProcessCommand command, std::optional<WholeSeconds> timeout,
    OutputLineCallback on_line, steady_clock::duration drain_limit, rt::CancellationToken stop,
    std::shared_ptr<GroupWatch> groups, steady_clock::duration stop_grace) {
  if (stop.is_cancelled()) co_return std::unexpected(phase_error(phase + kStopped));
  if (!on_line) on_line = make_output_callback([](OutputStream, std::string_view) {});
  command.stdin_mode = Stdio::Inherit;
  command.stdout_mode = Stdio::Piped;
  command.stderr_mode = Stdio::Piped;
  command.new_process_group = true;
  const auto ex = co_await asio::this_coro::executor;
  auto spawn = spawn_watched_process(std::move(command), groups, stop);
  auto spawned = co_await std::move(spawn);
  if (!spawned) {
    if (stop.is_cancelled()) co_return std::unexpected(phase_error(phase + kStopped));
    co_return std::unexpected(phase_error("run " + phase + " phase: " + spawned.error().message()));
  }
  ChildProcess child = std::move(*spawned);
  const int pid = child.pid();
  auto stdout_pipe = child.take_stdout();
  auto stderr_pipe = child.take_stderr();
  if (!stdout_pipe || !stderr_pipe) {
    kill_child(child);
    co_return std::unexpected(
        phase_error(phase + (stdout_pipe ? " phase stderr not piped" : " phase stdout not piped")));
  }
  const auto out = pump_stdout_lines(ex, std::move(*stdout_pipe), on_line);
  const auto err = pump_stderr_lines(ex, std::move(*stderr_pipe), on_line);

  auto waited = co_await wait_for_phase(child, wait_limit(timeout), stop);
  if (!waited.ended) {
    // The whole group goes, so nothing the phase started outlives its limit or the agent. The
    // grace and the drain share one bound: what the group had left of it is the drain's.
    const auto bound = steady_clock::now() + stop_grace;
    auto stopped = co_await stop_group(child, stop_grace);
    // Only a stop that reaped the process lets its group leave the record: after a failed one
    // the process may still be there, unreaped, and its group with it.
    if (stopped) co_await tell_group_ended(groups, pid);
    const auto left = std::max(bound - steady_clock::now(), steady_clock::duration::zero());
    co_await drain(out, err, std::min(drain_limit, left));
    // The phase's outcome is its time limit or the stop, whatever the stop came to.
    co_return std::unexpected(
        phase_error(phase + (waited.stopped ? kStopped : " phase timed out")));
  }
  if (!*waited.ended) {
    // Nothing more is known of the process, not even whether it was reaped; its output is not
    // waited for.
    for (const OutputPump* pump : {&out, &err}) {
      pump->discard();
      pump->abort();
    }
    co_return std::unexpected(
        phase_error("run " + phase + " phase: " + waited.ended->error().message()));
  }
  co_await tell_group_ended(groups, pid);  // reaped by the wait
  co_await drain(out, err, drain_limit);
  const ExitStatus status = **waited.ended;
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

  if (run.shim) {
    // Only a phase that runs a command gets the shim: placing it may cost a copy of the agent.
    auto place = [shim = *run.shim] { return place_reboot_shim(shim); };
    auto placed = co_await rt::spawn_blocking(std::move(place));
    // Without the shim the phase does not run: its shutdown would reach the system's own. The
    // phase never ran, so its reboot history stays as it was (place_reboot_shim put it back).
    if (!placed) co_return std::unexpected(placed.error().prefixed("reboot state"));
  }

  auto env = co_await build_phase_env(run.resolver, std::nullopt, run.version, run.shim,
                                      std::move(run.entries));
  if (!env) co_return std::unexpected(env.error());

  AppResult<> outcome;
  auto command = command_from_value(*resolved->command, run.app_dir, env->vars);
  if (!command) {
    outcome = std::unexpected(command.error());
  } else {
    outcome =
        co_await run_phase_process(run.phase, std::move(*command), resolved->timeout, run.on_line,
                                   run.drain_limit, run.stop, run.groups, run.stop_grace);
  }

  co_await remove_phase_files_blocking(std::move(*env));

  auto check = co_await finish_blocking(std::move(run.shim), std::move(outcome));
  co_return check;
}

}  // namespace qel::app
