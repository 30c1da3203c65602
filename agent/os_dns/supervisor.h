// The OS DNS supervisor: the task that keeps the node's DNS pointed at the agent resolver for
// the whole run, and its handle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "agent/os_dns/os_dns.h"
#include "rt/cancel.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace qel::agent::os_dns {

// What OsDns::start may be given instead of the node's own (tests).
struct OsDnsOptions {
  std::optional<NodeDnsPaths> paths;      // none: /etc/resolv.conf and the rest
  std::unique_ptr<CommandRunner> runner;  // none: real processes
  // How long the node's files are left to settle after a change before the configuration is
  // checked again.
  std::chrono::milliseconds settle_delay = std::chrono::milliseconds(500);
};

struct OsDnsHandle {
  rt::CancellationToken token;  // its own root: only stop() cancels it
  rt::TaskHandle<void> task;

  // Cancels the supervisor and waits, without a limit, for its end, its last remove
  // included. A task that panicked or was aborted is logged as a warning.
  boost::asio::awaitable<void> stop();
};

// The task body: undo the earlier run, apply the current zones and every later value (and
// again after the node's DNS files changed), remove the configuration when `token` is
// cancelled or the zones' sender is gone. Each operation is one blocking step; a step that
// does not run to its end ends the task, leaving the record for the next run. The drift watch
// runs on `ex`.
boost::asio::awaitable<void> run_os_dns_supervisor(OsDns os_dns,
                                                   rt::WatchReceiver<std::optional<Zones>> zones,
                                                   rt::CancellationToken token,
                                                   std::chrono::milliseconds settle_delay,
                                                   boost::asio::any_io_executor ex);

}  // namespace qel::agent::os_dns
