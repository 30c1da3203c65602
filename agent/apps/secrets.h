// The server-backed secret resolver: a secret reference becomes the secret's bytes through
// GetSecret, at the moment a lifecycle phase's environment is built. Nothing is kept: no
// cache, no log, and the value never enters an error text.
//
//   ServerSecretResolver secrets(client, node_id);
//   auto env = co_await app::build_phase_env(&secrets, params_dir, version, shim, entries);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "agent/server/client.h"
#include "app/process/secret_resolver.h"
#include "rt/result.h"

namespace qel::agent {

// Sends GetSecret for `reference` with the node id and the request proof; a clock-skew
// refusal corrects the shared proof clock and is repeated once. The reply's bytes exactly as
// sent (an absent value is zero bytes, a success), or "GetSecret for {reference}: {status}".
// Bounded by the client's call limit (and its stop); logs nothing. Nothing is sent before
// the first resume.
boost::asio::awaitable<Result<std::string>> get_secret(AgentServiceClient client,
                                                       std::string node_id, std::string reference);

class ServerSecretResolver final : public app::SecretResolver {
 public:
  ServerSecretResolver(AgentServiceClient client, std::string node_id);

  // get_secret on copies of the client, node id and reference: the returned awaitable
  // outlives neither the reference nor this resolver's state, and sends nothing until
  // awaited. One resolver may serve any number of resolutions, concurrently too.
  boost::asio::awaitable<Result<std::string>> resolve(const std::string& reference) override;

 private:
  AgentServiceClient client_;
  std::string node_id_;
};

}  // namespace qel::agent
