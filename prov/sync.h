// The provider's inventory sync: a "provider.sync" request with the provider's machines,
// once when the session starts and then periodically, and the host's answer handed back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "rt/task.h"

namespace qel::prov {

class PluginSession;
class ProviderHandler;

// Milliseconds since the Unix epoch: 0 before it, the largest value beyond the range.
std::int64_t unix_millis(std::chrono::system_clock::time_point now);
std::int64_t unix_millis();

// One pass: asks the handler for its inventory (nothing: the pass ends quietly), fills in the
// time taken at the start of the pass when the record has none, sends "provider.sync" and
// hands the decoded SyncResult to the handler. A failure is logged (warn "provider inventory
// sync failed", field `error`) and not retried within the pass.
boost::asio::awaitable<void> sync_inventory(std::shared_ptr<ProviderHandler> handler,
                                            std::shared_ptr<PluginSession> session);

// Runs one pass at once, on a task of its own that nobody waits for.
void spawn_initial_sync(std::shared_ptr<ProviderHandler> handler,
                        std::shared_ptr<PluginSession> session);

// Repeats: sleep the session's sync period; end once the session has stopped; run one pass.
rt::TaskHandle<void> spawn_periodic_sync(std::shared_ptr<ProviderHandler> handler,
                                         std::shared_ptr<PluginSession> session);

}  // namespace qel::prov
