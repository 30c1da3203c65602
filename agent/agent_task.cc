#include "agent/agent_task.h"

#include "agent/transport/server_url.h"

namespace qel::agent {

// The session runtime is not wired in yet: the task checks the server URL and then idles
// until it is asked to stop.
boost::asio::awaitable<AgentResult> run_agent(AgentCli cli, std::shared_ptr<LogBuffer>,
                                              rt::CancellationToken cancel) {
  if (auto target = parse_server_url(cli.server); !target) {
    co_return std::unexpected(
        AgentError(AgentError::InvalidServerUrl{cli.server, target.error().message()}));
  }
  co_await cancel.cancelled();
  co_return AgentResult{};
}

}  // namespace qel::agent
