// Where an app's versions are listed and how a list of version texts is filtered and ordered
// ("versions" of its configuration document). The agent only reads these settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::json {
class Reader;
}

namespace qel::app {

struct VersionFilter {
  std::optional<bool> prerelease{};      // kept, never consulted
  std::optional<std::string> pattern{};  // a regular expression, compiled when applied
  std::vector<std::string> exclude{};
  std::optional<std::uint64_t> limit{};
  std::optional<std::string> sort{};  // "semver" (also when unset), "numeric" or "string"

  friend bool operator==(const VersionFilter&, const VersionFilter&) = default;
};

struct VersionDiscovery {
  std::string source{};
  std::string url{};
  std::vector<std::string> list{};
  VersionFilter filter{};

  friend bool operator==(const VersionDiscovery&, const VersionDiscovery&) = default;
};

// Decoding at the reader's position (rt/json/record.h). Null is an error for `source`, `url`
// and `filter`; every other member reads null as its default. `limit` errors name "usize".
bool json_decode(json::Reader& r, VersionFilter& out);
bool json_decode(json::Reader& r, VersionDiscovery& out);

}  // namespace qel::app
