// App references in the manner of container image names: "[registry/]repository[:tag]",
// completed with a registry prefix ("host[/namespace]") when they name no registry, and
// written in one canonical form "{registry}/{repository}:{tag}". Errors are InvalidInput.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/error.h"
#include "app/registry/registry_client.h"

namespace qel::app {

// The registry a prefix falls back to when none is given.
inline constexpr std::string_view kDefaultRegistryHost = kPublicRegistryHost;
inline constexpr std::string_view kDefaultAppTag = "default";

struct RegistryPrefix {
  std::string host{};       // with an optional ":port"
  std::string namespace_{};  // where bare app names go; may be empty
  std::string text{};       // trimmed, without trailing '/'

  // The prefix when given, else the fallback when given, else kDefaultRegistryHost; a given
  // prefix that is blank is refused, not replaced.
  static AppResult<RegistryPrefix> parse(const std::optional<std::string>& prefix,
                                         const std::optional<std::string>& fallback);

  friend bool operator==(const RegistryPrefix&, const RegistryPrefix&) = default;
};

struct AppReference {
  std::string registry{};
  std::string repository{};
  std::string tag{};
  std::string reference{};  // "{registry}/{repository}:{tag}"

  // `prefix` (or `override_prefix` when given) completes a reference that names no registry:
  // one whose first '/'-component has no '.' or ':' and is not "localhost".
  static AppResult<AppReference> parse(std::string_view reference, std::string_view prefix,
                                       const std::optional<std::string>& override_prefix);

  friend bool operator==(const AppReference&, const AppReference&) = default;
};

// The host and the namespace (empty when absent) of a prefix, after trimming white space and
// trailing '/'.
AppResult<std::pair<std::string, std::string>> split_registry_prefix(std::string_view prefix);

// Non-empty, no "//", no leading or trailing '/'; else "invalid {kind} {segment}".
AppResult<> validate_path_segment(std::string_view segment, std::string_view kind);

}  // namespace qel::app
