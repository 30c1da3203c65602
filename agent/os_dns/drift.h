// Notice of changes to the node's DNS files, so the supervisor can put its configuration back
// when something else rewrites them.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <optional>
#include <vector>

#include "rt/queue.h"
#include "rt/task.h"

namespace qel::agent::os_dns {

struct DriftSignal {};

// A running watch: a signal is queued (at most one waits) after changes in the watched
// directories. Dropping it ends the watch.
struct DriftWatch {
  rt::QueueReceiver<DriftSignal> signals;
  rt::AbortOnDrop<void> watcher;
};

// Watches `dirs` (those that exist) with inotify on `ex`; none when no directory can be
// watched. The queue closes when the watch fails.
std::optional<DriftWatch> watch_drift(const boost::asio::any_io_executor& ex,
                                      const std::vector<std::filesystem::path>& dirs);

}  // namespace qel::agent::os_dns
