/*
 * Decides whether an incoming revision or name is news. Revisions must rise strictly per key,
 * while the overall maximum is kept apart from them. A settled name cannot become pending again,
 * because nothing here removes a state.
 */
#include "prov/trackers.h"

namespace qel::prov {

std::int64_t RevisionTracker::keep_max(std::int64_t revision) {
  // The first revision is taken whatever its value, even a negative one.
  if (!highest_ || *highest_ < revision) highest_ = revision;
  return *highest_;
}

bool RevisionTracker::observe_revision(std::string_view key, std::int64_t revision) {
  auto it = latest_.find(key);
  if (it == latest_.end()) {
    latest_.emplace(std::string(key), revision);
    return true;
  }
  // With 5 stored, another 5 is refused and 6 is accepted.
  if (it->second >= revision) return false;
  it->second = revision;
  return true;
}

bool NameTracker::mark_pending(std::string_view name) {
  if (has_state(name)) return false;
  return pending_.emplace(name).second;
}

bool NameTracker::has_state(std::string_view name) const { return states_.contains(name); }

bool NameTracker::is_pending(std::string_view name) const { return pending_.contains(name); }

void NameTracker::settle(std::string_view name, std::uint8_t state) {
  if (auto it = pending_.find(name); it != pending_.end()) pending_.erase(it);
  states_.insert_or_assign(std::string(name), state);
}

std::optional<std::uint8_t> NameTracker::state(std::string_view name) const {
  auto it = states_.find(name);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qel::prov
