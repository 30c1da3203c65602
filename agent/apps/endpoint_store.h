// The process-wide table of endpoint readiness, per app and endpoint, and the two ways it
// reaches the server: one report per readiness change, and the whole table again each time
// the channel to the server opens.
//
//   auto store = EndpointStore::create();
//   app::EndpointTransitionCallback cb = endpoint_transition_callback(client, node_id, store);
//   co_await cb(transition);  // records, then reports
//   ...
//   rt::spawn(ex, reassert_endpoint_statuses(client, node_id, store));  // at channel open
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/endpoint_transition.h"

namespace qel::agent {

class AgentServiceClient;

// "unknown", "ready" or "unready".
std::string_view readiness_name(app::Readiness readiness);

// One entry as the server sees it.
struct EndpointStatus {
  std::string app;
  std::string endpoint;
  std::string status;  // readiness_name
  std::string reason;

  friend bool operator==(const EndpointStatus&, const EndpointStatus&) = default;
};

// Thread-safe; its lock is held for one operation only, never across a wait. Keys are ordered
// by app name, then endpoint name, byte by byte (a text sorts before any longer text it
// begins).
class EndpointStore {
 public:
  static std::shared_ptr<EndpointStore> create();

  // Replaces any earlier value of (app, endpoint).
  void record(std::string_view app, std::string_view endpoint, app::Readiness readiness,
              std::string_view reason);
  // Removes every entry of exactly this app name.
  void remove_app(std::string_view app);
  // Removes every entry whose app is not named; no names empties the store.
  void retain_apps(std::span<const std::string_view> apps);
  // Every entry, in key order.
  std::vector<EndpointStatus> snapshot() const;

 private:
  EndpointStore() = default;

  using Key = std::pair<std::string, std::string>;
  using Value = std::pair<app::Readiness, std::string>;

  mutable std::mutex mutex_;
  std::map<Key, Value> entries_;
};

// Held by a running app's record: removes the app's entries when destroyed.
class EndpointStatusGuard {
 public:
  EndpointStatusGuard(std::string app, std::shared_ptr<EndpointStore> store);
  EndpointStatusGuard(EndpointStatusGuard&&) noexcept = default;
  EndpointStatusGuard& operator=(EndpointStatusGuard&&) noexcept;
  EndpointStatusGuard(const EndpointStatusGuard&) = delete;
  EndpointStatusGuard& operator=(const EndpointStatusGuard&) = delete;
  ~EndpointStatusGuard();

 private:
  void release();

  std::string app_;
  std::shared_ptr<EndpointStore> store_;
};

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
