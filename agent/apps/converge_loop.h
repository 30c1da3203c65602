// The converge loop: the one long-lived task that receives each session's summary and
// decides when the node's apps must be brought to a new desired state.
//
// This build carries the loop's frame only: it follows the summary watch, tells a new
// summary version from a republished one, and ends on its converge token or when the
// publisher is gone. The converge pass itself (resolve, pull, install, start), the exit sweep,
// certificate renewal and retry deadlines are not part of it yet.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "agent/apps/node_summary.h"
#include "agent/client.h"
#include "agent/endpoint_store.h"
#include "agent/plugin_hub.h"
#include "agent/pool_addresses.h"
#include "agent/resolver_store.h"
#include "rt/cancel.h"
#include "rt/notify.h"
#include "rt/watch.h"

namespace qel::agent {

struct ConvergeInputs {
  rt::WatchReceiver<std::optional<NodeSummary>> summaries;
  AgentServiceClient client;  // with the node's proof signer and its shared clock offset
  std::filesystem::path converge_dir;
  std::shared_ptr<PluginHub> plugin_hub;
  ResolverStore resolver_store;
  std::shared_ptr<PoolAddressWatch> pool_addresses;  // only with the pool-loopback switch on
  std::shared_ptr<EndpointStore> endpoint_store;
  std::shared_ptr<rt::Notify> certificates_issued;
  rt::CancellationToken cancel;    // the agent's shutdown token, for the work of a pass
  rt::CancellationToken converge;  // ends the loop; not tied to `cancel`
  // Runs for every summary whose version differs from the last one acted on. Empty: nothing
  // is run (the converge pass is not part of this build).
  std::function<boost::asio::awaitable<void>(NodeSummary)> on_new_version;
};

// Runs until `inputs.converge` is cancelled or the summary sender is dropped. Never fails.
boost::asio::awaitable<void> converge_loop(ConvergeInputs inputs);

}  // namespace qel::agent
