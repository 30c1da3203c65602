// The node's shared services: built once by run_runtime and held, as this one record, by every
// scope that works with them (the session loop, each channel, the converge loop, its passes and
// the app supervisor). Copies share the same objects: every member is a handle.
//
// run_runtime sets every handle. The channel and the converge loop look at each pointer before
// they use it, so a test leaves out what it does not exercise; the app supervisor needs the
// plugin hub and the endpoint store.
#pragma once

#include <filesystem>
#include <memory>

#include "agent/resolver/resolver_store.h"
#include "agent/server/client.h"
#include "rt/cancel.h"

namespace qel::rt {
class Notify;
}

namespace qel::agent {

class EndpointStore;
class PluginHub;
class PoolAddressWatch;

struct NodeServices {
  // With the node's proof signer and its shared clock offset; no node id (each scope adds the
  // session's).
  AgentServiceClient client{nullptr};
  // The data directory: identity files, app directories and reboot files below it.
  std::filesystem::path data_dir{};
  // Takes PluginLine and PluginClose pushes; provider apps attach to it.
  std::shared_ptr<PluginHub> plugin_hub{};
  // The pushed resolver state, applied unless stale.
  ResolverStore resolver_store{};
  // The pushed pool addresses, applied unless stale, whether or not the pool-loopback switch
  // lets a realizer read them.
  std::shared_ptr<PoolAddressWatch> pool_addresses{};
  // Each app's endpoint readiness; re-asserted to the server each time a channel opens.
  std::shared_ptr<EndpointStore> endpoint_store{};
  // Woken (every current waiter, nothing stored) when the server reports issued certificates.
  std::shared_ptr<rt::Notify> certificates_issued{};
  // The agent's shutdown: the run mode's root token, never cancelled by the services.
  rt::CancellationToken shutdown{};
  // The pool addresses are held on the loopback (the realizer runs), so apps are told where
  // their pool's public endpoints answer.
  bool pool_loopback = false;
};

}  // namespace qel::agent
