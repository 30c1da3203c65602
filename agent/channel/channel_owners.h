// The owners a channel hands server pushes to and lends its outbound queue to; clones of the
// session's shared handles.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/resolver/resolver_store.h"
#include "rt/notify.h"

namespace qel::agent {

class PluginHub;
class PoolAddressWatch;
class EndpointStore;

struct ChannelOwners {
  // Attached to each open channel; takes PluginLine and PluginClose pushes.
  std::shared_ptr<PluginHub> plugin_hub;
  // Takes pushed resolver state (applied unless stale).
  ResolverStore resolver_store;
  // Takes pushed pool addresses (applied unless stale), whether or not the pool-loopback
  // switch lets a realizer read them. Never null.
  std::shared_ptr<PoolAddressWatch> pool_addresses;
  // Re-asserted to the server each time a channel opens.
  std::shared_ptr<EndpointStore> endpoint_store;
  // Woken (every current waiter, nothing stored) when the server reports issued certificates.
  std::shared_ptr<rt::Notify> certificates_issued;
  // The program terminal sessions run; empty: the pseudo-terminal facility's default shell.
  std::vector<std::string> terminal_shell;
};

}  // namespace qel::agent
