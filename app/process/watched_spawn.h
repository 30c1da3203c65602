// Spawning a child whose process group a GroupWatch hears of before the child runs anything.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app/process/child_process.h"
#include "app/process/group_watch.h"
#include "app/process/process_command.h"
#include "rt/result.h"

namespace qel::app {

// Without `groups`: spawn_process. With it: the child is spawned at its gate as the leader of a
// process group of its own (spawn_gated_process), `groups` is told of it on the blocking pool
// and only then is the gate opened, so the child runs its command once `groups` has returned.
// A child that could not run its command is reaped and `groups` told of its end; the failure
// is spawn_process's. Abandoned while the watch is told (its task aborted), the child ends
// without running its command unless its gate was being opened already.
boost::asio::awaitable<Result<ChildProcess>> spawn_watched_process(
    ProcessCommand command, std::shared_ptr<GroupWatch> groups);

}  // namespace qel::app
