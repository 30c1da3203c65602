/*
 * Fetches one secret's value from the server: the resolver keeps a client and a node id, and each
 * resolution runs a free coroutine on copies of them, which sends a single GetSecret and moves the
 * value out of the reply.
 */
#include "agent/apps/secrets.h"

#include "proto/agent.pb.h"

namespace qel::agent {

boost::asio::awaitable<Result<std::string>> get_secret(AgentServiceClient client,
                                                       std::string node_id, std::string reference) {
  v1::GetSecretRequest request;
  request.set_reference(reference);
  const auto sender = client.with_node_id(std::move(node_id));
  auto reply = co_await sender.get_secret(std::move(request));
  // The request took a copy of the reference, so the text can still name it here.
  if (!reply) co_return fail("GetSecret for " + reference + ": " + describe(reply.error()));
  co_return std::move(*reply->mutable_value());
}

ServerSecretResolver::ServerSecretResolver(AgentServiceClient client, std::string node_id)
    : client_(std::move(client)), node_id_(std::move(node_id)) {}

boost::asio::awaitable<Result<std::string>> ServerSecretResolver::resolve(
    const std::string& reference) {
  // Not a coroutine itself: the copies are taken now, so the awaitable owns everything it
  // uses.
  return get_secret(client_, node_id_, reference);
}

}  // namespace qel::agent
