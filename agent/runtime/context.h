// The session runtime's shared state: built once by the agent task after start-up and moved
// into the session loop, which owns it until it returns.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/client.h"
#include "agent/http_client.h"
#include "agent/proof.h"
#include "agent/runtime/backoff.h"
#include "rt/cancel.h"

namespace qel::rt {
class Notify;
}

namespace qel::agent {

class LogBuffer;
class PluginHub;
class ResolverStore;
class EndpointStore;
// The sending side of the pool-address watch.
class PoolAddressWatch;
// The summary sender and the converge token of the running converge loop.
struct ConvergeFeed;

// Used by one task at a time (the session loop and what it awaits inline), so `backoff`,
// `converge` and `baking` need no lock. Tasks spawned by the runtime get copies of the shared
// handles, never the context. Every `std::shared_ptr` member and `signer` (signing key and
// proof clock offset) and `cancel` are shared with those tasks; the objects carry their own
// synchronisation.
struct RuntimeContext {
  // The HTTP form of the server URL: the base of enrollment and the summary's server URL.
  std::string server_url;
  std::optional<std::string> token;
  // 1 s to 30 s; already advanced by the transport selection and set back after it.
  Backoff backoff;
  // Enrollment's HTTP client, default settings.
  std::unique_ptr<HttpClient> http_client;
  // On the channel of the selected transport; cloned for each channel and the converge loop.
  AgentServiceClient client;
  // The node identity files.
  std::filesystem::path data_dir;
  // The same directory, as the converge loop's root.
  std::filesystem::path converge_dir;
  ProofSigner signer;
  // Empty until the first well-formed summary; taken out when convergence stops. Dropping it
  // closes the summary watch without cancelling the converge token.
  std::shared_ptr<ConvergeFeed> converge;
  std::shared_ptr<rt::Notify> certificates_issued;
  std::shared_ptr<LogBuffer> log_buffer;
  std::shared_ptr<PluginHub> plugin_hub;
  std::shared_ptr<ResolverStore> resolver_store;
  std::shared_ptr<PoolAddressWatch> pool_addresses;
  std::shared_ptr<EndpointStore> endpoint_store;
  // The runtime token given to the agent task: every wait of the session runtime.
  rt::CancellationToken cancel;
  bool pool_loopback = false;
  // Follows every well-formed session summary.
  bool baking = false;
};

}  // namespace qel::agent
