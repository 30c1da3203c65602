// What the channel hands server pushes to, and what it lends its outbound queue to: the plugin
// hub, the resolver store, the pool-address watch, the endpoint-status
// snapshot and the certificates-issued notification. The channel sees each owner only through
// the narrow operations below, so that it can be run against recording doubles in tests and
// wired to the real owners by the code that builds the session. The resolver store and the
// certificates-issued notification are the owners themselves; terminal sessions are made per
// channel by the channel itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/resolver_store.h"
#include "rt/notify.h"
#include "rt/queue.h"

namespace qel::agent {

namespace v1 {
class ClientFrame;
class MemberAddresses;
}  // namespace v1

class AgentServiceClient;

// The sending side of a channel's outbound queue.
using OutboundSender = rt::QueueSender<v1::ClientFrame>;

// The plugin hub as one channel uses it. Thread-safe; no operation waits.
class ChannelPluginHub {
 public:
  struct Attached {
    std::uint64_t generation = 0;
    // (app, first message line) of every registered provider app, to replay in this order.
    std::vector<std::pair<std::string, std::string>> first_messages;
  };

  virtual ~ChannelPluginHub() = default;
  // A channel opened: a new generation, `sender` stored in place of any earlier one.
  virtual Attached set_sender(OutboundSender sender) = 0;
  // The app's first message is in the queue: fires its pending announcement, if any.
  virtual void cancel_pending(std::string_view app) = 0;
  // A channel ended: forgets the sender only when it is still this generation's.
  virtual void clear_sender(std::uint64_t generation) = 0;
  // A server line for the app's standard input; never waits (drops with its own event).
  virtual void route_host_line(std::string_view app, std::string line) = 0;
  // The server closed the app's plugin session: announce its first message again later.
  virtual void reannounce_later(std::string app) = 0;
};

struct ChannelOwners {
  std::shared_ptr<ChannelPluginHub> plugin_hub;
  // The program terminal sessions run; empty: the pseudo-terminal facility's default shell.
  std::vector<std::string> terminal_shell;
  // Takes pushed resolver state (applied unless stale).
  ResolverStore resolver_store;
  // The pool-address watch: true when the pushed addresses were applied, false when stale.
  std::function<bool(const v1::MemberAddresses&)> publish_pool_addresses;
  // The endpoint-status snapshot, run as a task each time a channel opens (given a clone of
  // the client and the node id); aborted when the channel ends. Unset: no snapshot.
  std::function<boost::asio::awaitable<void>(AgentServiceClient, std::string)>
      reassert_endpoint_statuses;
  // Woken (every current waiter, nothing stored) when the server reports issued certificates.
  std::shared_ptr<rt::Notify> certificates_issued;
};

}  // namespace qel::agent
