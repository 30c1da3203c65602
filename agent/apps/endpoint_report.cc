/*
 * Carries endpoint readiness changes from an app's probes to the server. The callback built here
 * turns each transition into a coroutine that first writes it into the shared EndpointStore and
 * only then makes the call, so a lost report still leaves the store current. The snapshot path
 * reads that same store and sends its contents in one request. Both paths log a failed call and
 * complete normally, so an awaiting caller gets no result to check.
 */
#include "agent/apps/endpoint_report.h"

#include <utility>

#include "agent/apps/endpoint_store.h"
#include "agent/server/client.h"
#include "agent/server/report_id.h"
#include "log/log.h"
#include "proto/agent.pb.h"

namespace qel::agent {
namespace {

constexpr std::string_view kConvergeTarget = "qel_agent::apps::converge";
constexpr std::string_view kChannelTarget = "qel_agent::channel";

}  // namespace

// For node n1, app web, endpoint http and sequence 7 the key is n1:web:http:7. The 24 spare bytes
// hold the three colons and up to 21 digits, more than a 64-bit number needs, so appending does
// not have to grow the string.
std::string transition_key(std::string_view node_id, const app::EndpointTransition& t) {
  std::string key;
  key.reserve(node_id.size() + t.app.size() + t.endpoint.size() + 24);
  key.append(node_id).append(":").append(t.app).append(":").append(t.endpoint).append(":");
  key += std::to_string(t.sequence);
  return key;
}

boost::asio::awaitable<void> report_endpoint_transition(AgentServiceClient client,
                                                        std::string node_id,
                                                        std::shared_ptr<EndpointStore> store,
                                                        app::EndpointTransition transition) {
  store->record(transition.app, transition.endpoint, transition.readiness, transition.reason);
  const auto status = readiness_name(transition.readiness);

  v1::ReportEndpointStatusRequest request;
  request.set_transition_key(transition_key(node_id, transition));
  // The strings are copied, not moved, because the log lines after the call still read them from
  // the transition.
  request.set_app(transition.app);
  request.set_endpoint(transition.endpoint);
  request.set_status(std::string(status));
  request.set_reason(transition.reason);
  // The client repeats the call once, same key, after a clock-skew refusal.
  auto reply = co_await client.with_node_id(node_id).report_endpoint_status(std::move(request));
  if (reply) {
    QEL_INFO(kConvergeTarget, "endpoint status transition reported", {"app", transition.app},
             {"endpoint", transition.endpoint}, {"status", status},
             {"reason", transition.reason});
  } else {
    QEL_WARN(kConvergeTarget, "endpoint status report failed", {"app", transition.app},
             {"endpoint", transition.endpoint}, {"error", describe(reply.error())});
  }
}

app::EndpointTransitionCallback endpoint_transition_callback(AgentServiceClient client,
                                                             std::string node_id,
                                                             std::shared_ptr<EndpointStore> store) {
  // The lambda is a plain function that returns the coroutine's awaitable. Client, node id and
  // store are passed by value, so a report in flight holds its own copies and may outlive the
  // callback.
  return [client = std::move(client), node_id = std::move(node_id),
          store = std::move(store)](app::EndpointTransition t) {
    return report_endpoint_transition(client, node_id, store, std::move(t));
  };
}

boost::asio::awaitable<void> reassert_endpoint_statuses(AgentServiceClient client,
                                                        std::string node_id,
                                                        std::shared_ptr<EndpointStore> store) {
  auto statuses = store->snapshot();
  if (statuses.empty()) {
    QEL_DEBUG(kChannelTarget, "no endpoint statuses to re-assert", {"node_id", node_id});
    co_return;
  }
  v1::ReportEndpointStatusSnapshotRequest request;
  request.set_report_id(random_report_id());
  // The strings can be moved out because the snapshot holds copies, not the store's own entries.
  // The vector keeps its length, so the count taken below is still right.
  for (auto& s : statuses) {
    auto* out = request.add_statuses();
    out->set_app(std::move(s.app));
    out->set_endpoint(std::move(s.endpoint));
    out->set_status(std::move(s.status));
    out->set_reason(std::move(s.reason));
  }
  const auto count = statuses.size();
  auto reply = co_await client.with_node_id(node_id).report_endpoint_status_snapshot(
      std::move(request));
  if (reply) {
    QEL_INFO(kChannelTarget, "endpoint status snapshot re-asserted", {"node_id", node_id},
             {"endpoints", count});
  } else {
    QEL_WARN(kChannelTarget, "endpoint status snapshot failed; the next reconnect re-asserts",
             {"node_id", node_id}, {"endpoints", count}, {"error", describe(reply.error())});
  }
}

}  // namespace qel::agent
