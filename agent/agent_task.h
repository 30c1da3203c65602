// The agent task: everything the agent does between start-up and shutdown.
//
// run_agent prepares the disk (data directory and its lock, signing key) and hands over to
// run_runtime, which selects the transport once, builds the one gRPC channel and the shared
// services, starts the internal DNS listener, builds the session loop's context and runs the
// loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/cli.h"
#include "agent/node/signing_key.h"
#include "agent/os_dns/supervisor.h"
#include "agent/commands/command_capture.h"
#include "agent/session/agent_error.h"
#include "rt/cancel.h"
#include "rt/result.h"
#include "rt/socket_address.h"

namespace qel::agent {

class LogBuffer;
struct SessionContext;

using AgentResult = Expected<void, AgentError>;

// The session loop as run_runtime runs it: owns the context until it returns, which it does
// when the context's token is cancelled or the node's session ends for good.
using SessionLoop = std::function<boost::asio::awaitable<AgentResult>(SessionContext)>;

// What run_runtime is given; run_agent fills it from the command line and the disk.
struct RuntimeParams {
  // --server without trailing "/".
  std::string server_url;
  std::filesystem::path data_dir;
  std::optional<std::string> token;
  // The internal DNS listener's address; none starts no listener.
  std::optional<rt::SocketAddress> dns_bind;
  std::shared_ptr<LogBuffer> log_buffer;
  // The run mode's root token: never cancelled here.
  rt::CancellationToken cancel;
  SigningKey signing_key;
  // The enrollment request's time limit; none keeps enrollment's own.
  std::optional<std::chrono::seconds> enroll_time_limit;
  // The session loop; empty runs the agent's own.
  SessionLoop run_sessions;
  // Points the node's DNS at the listener for the run (only when the listener runs). The
  // agent passes it off.
  bool os_dns = false;
  // The node's files and commands for it, unless replaced (tests).
  os_dns::OsDnsOptions os_dns_options{};
  // Holds the pool addresses the server pushes on the loopback for the run. The agent passes
  // it off.
  bool pool_loopback = false;
  // Runs its `ip` commands, unless replaced (tests): real processes.
  std::unique_ptr<CommandRunner> pool_runner{};
};

// Runs the agent until `cancel` (the run mode's root token itself, not a child) is cancelled
// or the node's session ends for good. `run_sessions` replaces the session loop (tests).
// Holds the data directory's lock (lock_data_dir) from right after the directory is made until
// it returns; while another agent holds it, fails at once with its StateError.
boost::asio::awaitable<AgentResult> run_agent(AgentCli cli, std::shared_ptr<LogBuffer> log_buffer,
                                              rt::CancellationToken cancel,
                                              SessionLoop run_sessions = {});

// Selects the transport (success at once when `cancel` fires first), builds the channel and
// the shared services, starts the DNS listener (a failure there is a warning, not an error)
// and the node-network services switched on, then awaits the session loop, stops those
// services (each to its end, in order) and returns the loop's result.
boost::asio::awaitable<AgentResult> run_runtime(RuntimeParams params);

// "ws://" + rest gives "http://" + rest, "wss://" + rest "https://" + rest (lower case only);
// any other text is returned unchanged.
std::string http_base_url(std::string_view server_url);

// The --server value without its trailing "/" characters.
std::string trim_server_url(std::string_view server);

}  // namespace qel::agent
