// The two ways the process runs the agent task: as a console program that reacts to Ctrl-C
// (and SIGTERM and SIGHUP), or under the service manager.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "agent/agent_task.h"

namespace qel::agent {

// The agent task as the run modes start it; tests put a double in its place.
using AgentTaskFn =
    std::function<boost::asio::awaitable<AgentResult>(rt::CancellationToken root)>;

struct ConsoleOptions {
  AgentTaskFn agent;
  // Completes at the next shutdown request (Ctrl-C) that arrives after the wait began.
  std::function<boost::asio::awaitable<void>()> shutdown_signal;
  std::chrono::steady_clock::duration grace = std::chrono::seconds(10);
  // Runs just before a forced exit returns (the second signal, or the grace exceeded).
  std::function<void()> before_forced_exit{};
};

// The console mode's top-level task: runs the agent until it ends or a shutdown signal
// arrives, then allows it `grace` to stop. Returns the process exit code (0 or 1).
// run_console's forced exit kills every process group the agent runs (SIGKILL) first.
boost::asio::awaitable<int> run_until_shutdown(ConsoleOptions options);

// A shutdown_signal over SIGINT, SIGTERM and SIGHUP (unless the process started with SIGHUP
// ignored) on the current executor's io_context. The returned function
// must be used on the runtime it was made for; signals that arrive between two waits are
// kept for the next wait rather than killing the process.
std::function<boost::asio::awaitable<void>()> console_interrupt(boost::asio::any_io_executor ex);

// The console mode: builds the runtime, runs run_until_shutdown on it and returns the exit
// code.
int run_console(AgentCli cli, std::shared_ptr<LogBuffer> log_buffer);

}  // namespace qel::agent
