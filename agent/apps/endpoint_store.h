// The process-wide table of endpoint readiness, per app and endpoint. It reaches the server
// through the reports of endpoint_report.h.
//
//   auto store = EndpointStore::create();
//   store->record("web", "http", app::Readiness::Ready, "");
//   auto all = store->snapshot();  // in key order
#pragma once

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

}  // namespace qel::agent
