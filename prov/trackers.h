// Bookkeeping a provider keeps between host messages: the newest revision per key, and
// names waiting for a state. Not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qel::prov {

class RevisionTracker {
 public:
  // Raises the highest revision seen to `revision` when that is higher; returns it after.
  std::int64_t keep_max(std::int64_t revision);
  // True, storing it, when `revision` is newer than the one stored for `key` (or none is).
  bool observe_revision(std::string_view key, std::int64_t revision);

  std::optional<std::int64_t> highest() const { return highest_; }

 private:
  std::optional<std::int64_t> highest_;
  std::map<std::string, std::int64_t, std::less<>> latest_;
};

class NameTracker {
 public:
  // True when the name was newly added to the waiting set; false when it already has a state
  // or was waiting already.
  bool mark_pending(std::string_view name);
  bool has_state(std::string_view name) const;
  bool is_pending(std::string_view name) const;
  // Removes the name from the waiting set and records (or overwrites) its state.
  void settle(std::string_view name, std::uint8_t state);
  std::optional<std::uint8_t> state(std::string_view name) const;

 private:
  std::set<std::string, std::less<>> pending_;
  std::map<std::string, std::uint8_t, std::less<>> states_;
};

}  // namespace qel::prov
