/*
 * Supplies the function that OrgNames calls when neither its cache nor a running call can answer.
 * Each call reads the node id, sends one request and reduces the reply to a state, NotFound or
 * Transient. The difference matters to the caller, which caches the first two and drops the third.
 */
#include "agent/resolver/org_name_rpc.h"

#include <boost/asio/this_coro.hpp>

#include "agent/node/state.h"
#include "agent/resolver/resolver_state_proto.h"
#include "log/log.h"
#include "proto/agent.pb.h"
#include "rt/blocking.h"

namespace qel::agent {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "qel_agent::org_names";
}

asio::awaitable<OrgStateResult> resolve_org_name_rpc(AgentServiceClient client,
                                                     std::filesystem::path data_dir,
                                                     std::string project, std::string name) {
  // A named callable (g++ 12 coroutine rule 2, ARCHITECTURE.md).
  auto read_id = [dir = data_dir] { return read_node_id(dir); };
  // Reading the id touches the disk, so it is handed to the blocking helper and awaited, which
  // keeps the coroutine's executor free meanwhile.
  auto node_id = co_await rt::spawn_blocking(std::move(read_id));
  if (!node_id) co_return std::unexpected(OrgLookupError::Transient);
  v1::ResolveOrgNameRequest request;
  // Copied rather than moved, because the debug event at the end still needs both strings.
  request.set_project(project);
  request.set_name(name);
  auto signed_client = client.with_node_id(std::move(*node_id));
  auto reply = co_await signed_client.resolve_org_name(std::move(request));
  if (reply) {
    // A missing message field would read as an empty default state, which would then be cached as
    // a real one.
    if (!reply->has_state()) co_return std::unexpected(OrgLookupError::Transient);
    co_return resolver_state_from_proto(reply->state());
  }
  const auto& status = reply.error();
  if (status.code == StatusCode::NotFound) co_return std::unexpected(OrgLookupError::NotFound);
  // Abandoned (the lookup's limit passed): the call's own cancellation is no failure to report.
  auto cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(OrgLookupError::Transient);
  QEL_DEBUG(kTarget, "org name lookup failed", {"project", project}, {"name", name},
            {"code", std::string(code_name(status.code))}, {"error", status.message});
  co_return std::unexpected(OrgLookupError::Transient);
}

OrgNameResolver org_name_resolver(AgentServiceClient client, std::filesystem::path data_dir) {
  return [client = std::move(client), dir = std::move(data_dir)](std::string project, std::string name) {
    // The coroutine receives its own copies of the client and path, so it does not depend on this
    // function object once it has been started.
    return resolve_org_name_rpc(client, dir, std::move(project), std::move(name));
  };
}

}  // namespace qel::agent
