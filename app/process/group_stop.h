// Stopping a child together with every process of its group, as the agent stops an app or an
// install phase: "SIGTERM, up to the grace, then SIGKILL" for a whole group.
//
//   auto stopped = co_await stop_group(child, std::chrono::seconds(5));
//
// The grace lasts until every process of the group has ended or the grace has passed,
// whichever comes first, with the child (the group's leader) kept unreaped meanwhile, so the
// group's id cannot name another group. Then SIGKILL goes to what is left of the group and to
// the child itself through its pidfd (whatever group it is in), and the child is reaped (its
// group gets SIGKILL once more just before: ChildProcess::kill_group_on_exit). The stop is
// done only then. A server that a shell runs without `exec` gets its whole grace to shut down,
// though the shell ends at SIGTERM at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "app/process/child_process.h"
#include "app/process/exit_status.h"
#include "rt/result.h"

namespace qel::app {

// Why a group stop failed: SIGKILL could not be sent, or the wait for the child failed.
struct GroupStopFailure {
  enum class Step { Kill, Wait } step;
  Error error;
};

using GroupStopResult = Expected<ExitStatus, GroupStopFailure>;

// SIGTERM to the group of `child` (which leads it: ProcessCommand::new_process_group), the
// grace, SIGKILL to what is left, the reap. The child's exit status.
boost::asio::awaitable<GroupStopResult> stop_group(ChildProcess& child,
                                                   std::chrono::steady_clock::duration grace);

// For a child that has ended by itself within a stop (ChildProcess::wait_ended, not reaped): what
// is left of its group gets SIGTERM and the time until `deadline`, then SIGKILL; then the reap.
boost::asio::awaitable<GroupStopResult> stop_group_after_exit(
    ChildProcess& child, std::chrono::steady_clock::time_point deadline);

}  // namespace qel::app
