// Running a lifecycle phase to its end within its time limit (the install phase), and the
// reboot bookkeeping after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/error.h"
#include "app/lifecycle/reboot_request.h"
#include "app/model/duration.h"
#include "app/model/phases.h"
#include "app/process/group_watch.h"
#include "app/process/output_pump.h"
#include "app/process/phase_env.h"
#include "app/process/process_command.h"
#include "app/reboot_shim.h"
#include "rt/cancel.h"

namespace qel::app {

class SecretResolver;

// How long a phase's output may still arrive after its process ended or was killed. Something
// the phase started in the background can hold its output open for good; past this the rest
// is read and dropped (an unfinished last line included) until the output closes, and the
// phase's outcome stands.
inline constexpr std::chrono::seconds kPhaseDrainLimit{5};

// How long a phase that is stopped or passes its time limit is given, after SIGTERM, for every
// process of its group to end before SIGKILL; what is left of it then goes to its output's
// drain, which it bounds too.
inline constexpr std::chrono::seconds kPhaseStopGrace{5};

// One run of a phase, as the app supervisor gives it.
struct PhaseRun {
  std::string phase;                   // "install"
  std::string app;                     // the app's name: phase scripts are "{phase}-{app}.*"
  std::optional<CommandPhase> record;  // the document's record of the phase, when it has one
  std::filesystem::path app_dir;       // where scripts are found; the working directory
  std::string version;                 // APP_VERSION, unless "default"
  ParamEntries entries;
  SecretResolver* resolver = nullptr;  // borrowed until the run completes; none: secrets fail
  std::optional<RebootShim> shim;      // always given for "install"
  OutputLineCallback on_line;          // each line of the phase's output; none drops them
  std::chrono::steady_clock::duration drain_limit = kPhaseDrainLimit;
  std::chrono::steady_clock::duration stop_grace = kPhaseStopGrace;
  // Cancelled when the agent stops: the phase's process group is stopped (SIGTERM, the grace,
  // SIGKILL) and the run fails.
  rt::CancellationToken stop{};
  // Told of the phase's process group before its command runs and until it is reaped; none:
  // nobody is.
  std::shared_ptr<GroupWatch> groups;
};

// Runs the phase on the caller's task, in this order:
// 1. resolves its command (resolve_phase_command); a failure (a timeout that does not parse)
//    is returned before anything runs, and the reboot bookkeeping is left as it is;
// 2. no command: finish_phase_reboot with success (no shim is placed);
// 3. places the shim (place_reboot_shim); a failure is returned as "reboot state: {error}"
//    before anything is written or run, the reboot history as prepare_reboot_shim found it;
// 4. builds its variables and parameter files (build_phase_env, files in the temporary
//    directory, the shim's PATH and request variable); a failure is returned (no file is left);
// 5. runs its command (an argument list with its references filled in, or shell text through
//    the platform shell) in the app directory: run_phase_process with the phase's timeout;
// 6. removes every parameter file of step 4, whatever happened;
// 7. finish_phase_reboot with the outcome of step 5.
// File work runs on the blocking pool.
boost::asio::awaitable<AppResult<RebootCheck>> run_phase(PhaseRun run);

// Runs one command to its end in a session and process group of its own: standard output and
// error piped to two output pumps feeding `on_line`, standard input inherited. The wait is
// limited by `timeout` when given ("0s" is a limit of zero: a process that has not ended
// already is stopped at once) and ends when `stop` is cancelled; either way the whole group is
// stopped: SIGTERM, up to `stop_grace` for every process of it to end, then SIGKILL to what is
// left and to the process itself (stop_group). What the process leaves in its group when it
// ends by itself runs on. Its output is then drained within `drain_limit`; for a phase that
// was stopped, the stop and the drain share one bound, `stop_grace` from the stop, so the drain
// gets only what the group's stop left of it. Past the drain the pumps drop what they read
// until the output closes (it is read on, so a writer left running never meets a closed pipe),
// and the outcome does not wait for them. `groups` hears of the group before the command runs
// (spawn_watched_process) and of its end once the process is reaped, by its own wait or by a
// stop that succeeded: after a failed stop the group stays recorded.
// Fails with "run {phase} phase: {error}" (not started, or its wait failed), "{phase} phase
// timed out", "{phase} phase stopped: the agent is stopping" (also when `stop` is cancelled
// before the command ran: it never runs), or "{phase} phase exited with {status}" ("exit
// code: 3"; "signal: 9" for a process a signal ended).
boost::asio::awaitable<AppResult<>> run_phase_process(
    std::string phase, ProcessCommand command, std::optional<WholeSeconds> timeout,
    OutputLineCallback on_line, std::chrono::steady_clock::duration drain_limit = kPhaseDrainLimit,
    rt::CancellationToken stop = {}, std::shared_ptr<GroupWatch> groups = nullptr,
    std::chrono::steady_clock::duration stop_grace = kPhaseStopGrace);

// The reboot bookkeeping after a phase: without a shim, no request; after success,
// check_reboot_request (a request, none, or its failure); after a failure, clear_phase_reboot
// and the phase's own failure. Blocks: call it from the blocking pool.
AppResult<RebootCheck> finish_phase_reboot(const std::optional<RebootShim>& shim,
                                           AppResult<> outcome);

}  // namespace qel::app
