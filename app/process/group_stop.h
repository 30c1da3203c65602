// Stopping a child together with every process of its group, as the agent stops an app or an
// install phase: "SIGTERM, up to the grace, then SIGKILL" for a whole group.
//
//   auto stopped = co_await stop_group(child, std::chrono::seconds(5));
//
// SIGTERM goes to the group with SIGCONT right after it, so that a process stopped by SIGSTOP
// (a debugger, a job-control stop) acts on it too. The grace lasts until every process of the
// group has ended or the grace has passed, whichever comes first, with the child (the group's
// leader) kept unreaped meanwhile, so the group's id cannot name another group. Then SIGKILL
// goes to what is left of the group and to the child itself through its pidfd (whatever group
// it is in), and the stop waits, up to kKillWait, for the child and every process of its group
// to end; only then is the child reaped (its group gets SIGKILL once more just before:
// ChildProcess::kill_group_on_exit) and the stop done. A server that a shell runs without
// `exec` gets its whole grace to shut down, though the shell ends at SIGTERM at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "app/process/child_process.h"
#include "app/process/exit_status.h"
#include "rt/result.h"

namespace qel::app {

// How long a stop waits, after SIGKILL, for the child and its group to end. Only a process that
// cannot act on SIGKILL (frozen by a cgroup freezer, in uninterruptible sleep on a dead network
// mount) makes it pass.
inline constexpr std::chrono::seconds kKillWait{3};

// Why a group stop failed: SIGKILL could not be sent, or the wait for the child failed. A wait
// that kKillWait cut short ("still running 3 s after SIGKILL", or which processes of its group
// still run) leaves the child unreaped: its pid and group id stay reserved until the handle's
// reaper takes it once it ends (ChildProcess::~ChildProcess).
struct GroupStopFailure {
  enum class Step { Kill, Wait } step;
  Error error;
};

using GroupStopResult = Expected<ExitStatus, GroupStopFailure>;

// SIGTERM to the group of `child` (which leads it: ProcessCommand::new_process_group), the
// grace, SIGKILL to what is left, the wait of up to `kill_wait` for it all to end, the reap.
// The child's exit status.
boost::asio::awaitable<GroupStopResult> stop_group(
    ChildProcess& child, std::chrono::steady_clock::duration grace,
    std::chrono::steady_clock::duration kill_wait = kKillWait);

// For a child that has ended by itself within a stop (ChildProcess::wait_ended, not reaped): what
// is left of its group gets SIGTERM and the time until `deadline`, then SIGKILL and up to
// `kill_wait` to end; then the reap.
boost::asio::awaitable<GroupStopResult> stop_group_after_exit(
    ChildProcess& child, std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::duration kill_wait = kKillWait);

}  // namespace qel::app
