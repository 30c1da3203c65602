/*
 * Keeps the latest readiness and reason of each endpoint in one mutex-guarded map, and ties an
 * app's entries to the life of a guard object. Writers replace or erase entries under the lock,
 * while readers get copies, so no reference into the map leaves the store.
 */
#include "agent/apps/endpoint_store.h"

#include <set>

namespace qel::agent {

std::string_view readiness_name(app::Readiness readiness) {
  switch (readiness) {
    case app::Readiness::Ready:
      return "ready";
    case app::Readiness::Unready:
      return "unready";
    case app::Readiness::Unknown:
      break;
  }
  return "unknown";
}

std::shared_ptr<EndpointStore> EndpointStore::create() {
  return std::shared_ptr<EndpointStore>(new EndpointStore());
}

void EndpointStore::record(std::string_view app, std::string_view endpoint,
                           app::Readiness readiness, std::string_view reason) {
  // Both strings are built before the lock is taken, so copying them does not hold up other
  // threads.
  Key key{std::string(app), std::string(endpoint)};
  Value value{readiness, std::string(reason)};
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(value));
}

void EndpointStore::remove_app(std::string_view app) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first.first == app; });
}

void EndpointStore::retain_apps(std::span<const std::string_view> apps) {
  // The set only views the caller's names, which must stay valid until the call returns. With
  // web/http and db/tcp stored, keeping web erases db/tcp.
  const std::set<std::string_view> keep(apps.begin(), apps.end());
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return !keep.contains(entry.first.first); });
}

std::vector<EndpointStatus> EndpointStore::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<EndpointStatus> out;
  out.reserve(entries_.size());
  for (const auto& [key, value] : entries_) {
    out.push_back({key.first, key.second, std::string(readiness_name(value.first)), value.second});
  }
  return out;
}

EndpointStatusGuard::EndpointStatusGuard(std::string app, std::shared_ptr<EndpointStore> store)
    : app_(std::move(app)), store_(std::move(store)) {}

// Releases the current app first: a member-wise move would drop the store pointer and leave that
// app's entries behind. The self-check stops a guard from releasing its own entries.
EndpointStatusGuard& EndpointStatusGuard::operator=(EndpointStatusGuard&& other) noexcept {
  if (this != &other) {
    release();
    app_ = std::move(other.app_);
    store_ = std::move(other.store_);
  }
  return *this;
}

EndpointStatusGuard::~EndpointStatusGuard() { release(); }

void EndpointStatusGuard::release() {
  // A moved-from guard has a null store, so its destructor removes nothing.
  if (store_) store_->remove_app(app_);
  store_.reset();
}

}  // namespace qel::agent
