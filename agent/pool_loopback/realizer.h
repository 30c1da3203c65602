// The pool-address realizer: the task that makes the node hold the pool addresses the server
// pushes, for the whole run, and its handle.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/pool_loopback/pool_loopback.h"
#include "rt/cancel.h"
#include "rt/task.h"

namespace qel::agent::pool_loopback {

struct PoolLoopbackHandle {
  rt::CancellationToken token;  // its own root: only stop() cancels it
  rt::TaskHandle<void> task;

  // Cancels the realizer and waits, without a limit, for its end, its last release
  // included. A task that panicked or was aborted is logged as a warning.
  boost::asio::awaitable<void> stop();
};

// The task body: undo the earlier run, realize the current value and every later one, and
// release everything when `token` is cancelled or the watch's sender is gone. Each operation
// is one blocking step; a step that does not run to its end ends the task without a release,
// leaving the record for the next run.
boost::asio::awaitable<void> run_pool_realizer(PoolLoopback state,
                                               PoolAddressWatch::Receiver addresses,
                                               rt::CancellationToken token);

}  // namespace qel::agent::pool_loopback
