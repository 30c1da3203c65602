// Call metadata: ordered key/value pairs. Keys are compared without regard to case and are
// stored in lower case, as gRPC sends them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::agent {

class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value held under the key with this one.
  void set(std::string_view key, std::string value);
  // Adds a value, keeping those already held under the key.
  void add(std::string_view key, std::string value);
  // Drops every value held under the key.
  void remove(std::string_view key);
  // The first value under the key.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const { return get(key).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace qel::agent
