// How endpoint readiness reaches the server: one report per readiness change of an app's
// endpoint, and the whole endpoint status store again each time the channel to the server
// opens.
//
//   app::EndpointTransitionCallback cb = endpoint_transition_callback(client, node_id, store);
//   co_await cb(transition);  // records, then reports
//   ...
//   rt::spawn(ex, reassert_endpoint_statuses(client, node_id, store));  // at channel open
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "app/endpoint_transition.h"

namespace qel::agent {

class AgentServiceClient;
class EndpointStore;

// "<node id>:<app>:<endpoint>:<sequence>", the key the server de-duplicates transitions by.
std::string transition_key(std::string_view node_id, const app::EndpointTransition& t);

// Records the transition in the store (whatever becomes of the report), then sends
// ReportEndpointStatus and logs the outcome. Never fails; bounded by the client's call limit.
// A failed report is left for the next snapshot to repair.
boost::asio::awaitable<void> report_endpoint_transition(AgentServiceClient client,
                                                        std::string node_id,
                                                        std::shared_ptr<EndpointStore> store,
                                                        app::EndpointTransition transition);

// The callback an app's probes call: each call returns report_endpoint_transition on copies
// of the captured client, node id and store, doing nothing until awaited.
app::EndpointTransitionCallback endpoint_transition_callback(AgentServiceClient client,
                                                             std::string node_id,
                                                             std::shared_ptr<EndpointStore> store);

// Sends the whole store with ReportEndpointStatusSnapshot (nothing when it is empty) and logs
// the outcome. Never fails; bounded by the client's call limit, and the end of the channel
// aborts it.
boost::asio::awaitable<void> reassert_endpoint_statuses(AgentServiceClient client,
                                                        std::string node_id,
                                                        std::shared_ptr<EndpointStore> store);

}  // namespace qel::agent
