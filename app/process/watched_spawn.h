// Spawning a child whose process group a GroupWatch hears of before the child runs anything.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "app/process/child_process.h"
#include "app/process/group_watch.h"
#include "app/process/process_command.h"
#include "rt/cancel.h"
#include "rt/result.h"

namespace qel::app {

// The failure of a watched spawn that `stop` ended before the child ran its command.
inline constexpr std::string_view kSpawnStopped = "stopped before it ran its command";

// Without `groups`: spawn_process. With it: the child is spawned at its gate as the leader of a
// session and process group of its own (spawn_gated_process), `groups` is told of it on the
// blocking pool and only then is the gate opened; the spawn completes once the child has run
// its command. A child that could not run its command is reaped and `groups` told of its end;
// the failure is spawn_process's.
//
// Nothing holds the caller past `stop`: once it is cancelled (while `groups` is told, or while
// the child has yet to run its command: a child stopped at its gate, or an exec that hangs on
// a stalled mount) the child gets SIGKILL and the spawn fails with kSpawnStopped. A child that
// `groups` refused (GroupWatch::started false) or whose spawn was abandoned (its task aborted
// or destroyed) gets SIGKILL too and never runs its command; the job that opens the gate and
// the abandonment decide which comes first through one shared state.
boost::asio::awaitable<Result<ChildProcess>> spawn_watched_process(
    ProcessCommand command, std::shared_ptr<GroupWatch> groups, rt::CancellationToken stop = {});

// GroupWatch::ended on the blocking pool, when there is a watch.
boost::asio::awaitable<void> tell_group_ended(std::shared_ptr<GroupWatch> groups, int pid);

}  // namespace qel::app
