// The agent task: everything the agent does between start-up and shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "agent/cli.h"
#include "agent/runtime/agent_error.h"
#include "rt/cancel.h"

namespace qel::agent {

class LogBuffer;

using AgentResult = std::expected<void, AgentError>;

// Runs the agent until `cancel` (the run mode's root token itself, not a child) is cancelled
// or the node's session ends for good.
boost::asio::awaitable<AgentResult> run_agent(AgentCli cli, std::shared_ptr<LogBuffer> log_buffer,
                                              rt::CancellationToken cancel);

}  // namespace qel::agent
