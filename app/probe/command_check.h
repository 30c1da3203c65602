// The command check of an endpoint probe: one process whose exit code 0 means ready.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "app/model/phases.h"
#include "app/probe/probe_context.h"
#include "rt/result.h"

namespace qel::app {

// Runs the command in the context's working directory with its variables, output discarded and
// standard input the agent's, and waits for it within `timeout` from the spawn. Past the limit
// the process is killed and reaped and the check fails with "probe command timed out". Other
// failures: "probe command: {build error}", "probe command failed to start: {os error}",
// "probe command failed: {wait error}", "probe command exited with exit code: 3".
//
// Cancelled (its task aborted), it throws operation_aborted and leaves the process running;
// the reaper collects it when it ends.
boost::asio::awaitable<Result<>> run_command_check(const CommandValue& command,
                                                   const ProbeContext& context,
                                                   std::chrono::milliseconds timeout);

}  // namespace qel::app
