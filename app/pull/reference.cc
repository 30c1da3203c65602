/*
 * Splits user-typed registry prefixes and app references into host, repository and tag by looking
 * only at slashes, colons and surrounding whitespace. Both parsers use split_registry_prefix, so a
 * prefix is read the same way in either. A registry written in the reference wins over any prefix,
 * and what is left out is filled from the prefix and the default tag.
 */
#include "app/pull/reference.h"

#include <fmt/format.h>

#include "rt/utf8.h"

namespace qel::app {
namespace {

std::unexpected<AppError> invalid_input(std::string message) {
  return app_fail(AppErrorKind::InvalidInput, std::move(message));
}

std::string_view trim_prefix_text(std::string_view text) {
  // Whitespace goes first so that slashes before it are seen: "localhost:5000/team// " becomes
  // "localhost:5000/team".
  text = rt::trim_unicode_whitespace(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

bool names_registry(std::string_view component) {
  // Tells a host from a namespace: "localhost:5000" has a ':', while "team" in "team/demo" has
  // neither mark.
  return component.find_first_of(".:") != std::string_view::npos || component == "localhost";
}

}  // namespace

AppResult<> validate_path_segment(std::string_view segment, std::string_view kind) {
  // Single inner slashes are allowed, so "team/tools" is a valid namespace.
  if (segment.empty() || segment.find("//") != std::string_view::npos ||
      segment.starts_with('/') || segment.ends_with('/')) {
    return invalid_input(fmt::format("invalid {} {}", kind, segment));
  }
  return {};
}

AppResult<std::pair<std::string, std::string>> split_registry_prefix(std::string_view prefix) {
  const std::string_view text = trim_prefix_text(prefix);
  const auto slash = text.find('/');
  const std::string_view host = text.substr(0, slash);
  const std::string_view namespace_ =
      slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  if (auto valid = validate_path_segment(host, "registry"); !valid) {
    return std::unexpected(valid.error());
  }
  // An empty namespace is fine and means that the prefix is a bare host. "host//team" leaves
  // "/team", which the check refuses.
  if (!namespace_.empty()) {
    if (auto valid = validate_path_segment(namespace_, "namespace"); !valid) {
      return std::unexpected(valid.error());
    }
  }
  return std::pair(std::string(host), std::string(namespace_));
}

AppResult<RegistryPrefix> RegistryPrefix::parse(const std::optional<std::string>& prefix,
                                                const std::optional<std::string>& fallback) {
  // A prefix that is present but blank does not fall through to the fallback; it is an error
  // below.
  const std::string_view chosen = prefix     ? std::string_view(*prefix)
                                  : fallback ? std::string_view(*fallback)
                                             : kDefaultRegistryHost;
  if (rt::trim_unicode_whitespace(chosen).empty()) {
    return invalid_input("registry prefix cannot be empty");
  }
  auto split = split_registry_prefix(chosen);
  if (!split) return std::unexpected(split.error());
  return RegistryPrefix{.host = std::move(split->first),
                        .namespace_ = std::move(split->second),
                        .text = std::string(trim_prefix_text(chosen))};
}

AppResult<AppReference> AppReference::parse(std::string_view reference, std::string_view prefix,
                                            const std::optional<std::string>& override_prefix) {
  const std::string_view text = rt::trim_unicode_whitespace(reference);
  if (text.empty()) return invalid_input("app reference cannot be empty");

  std::string_view name = text;
  std::string tag(kDefaultAppTag);
  const auto colon = text.rfind(':');
  const auto last_slash = text.rfind('/');
  // A colon before the last slash belongs to a port. In "localhost:5000/demo" the colon is at 9
  // and the slash at 14, so the default tag stays; "localhost:5000" alone has no slash and reads
  // as name "localhost" with tag "5000".
  if (colon != std::string_view::npos &&
      (last_slash == std::string_view::npos || colon > last_slash)) {
    if (colon == 0 || colon + 1 == text.size()) {
      return invalid_input(fmt::format("invalid app reference {}", text));
    }
    tag = std::string(text.substr(colon + 1));
    name = text.substr(0, colon);
  }

  AppReference out;
  const auto first_slash = name.find('/');
  // Without a slash the name is never taken as a host, so "my.app" is looked up under the prefix.
  if (first_slash != std::string_view::npos && names_registry(name.substr(0, first_slash))) {
    out.registry = std::string(name.substr(0, first_slash));
    out.repository = std::string(name.substr(first_slash + 1));
  } else {
    auto split = split_registry_prefix(override_prefix ? std::string_view(*override_prefix) : prefix);
    if (!split) return std::unexpected(split.error());
    out.registry = std::move(split->first);
    // With prefix "localhost:5000/team", "demo:2" gives repository "team/demo"; without a
    // namespace the name stands alone, avoiding a leading slash.
    out.repository = split->second.empty() ? std::string(name)
                                            : fmt::format("{}/{}", split->second, name);
  }
  if (auto valid = validate_path_segment(out.registry, "registry"); !valid) {
    return std::unexpected(valid.error());
  }
  // Also catches a name such as "/demo", which arrives here as "/demo" or "team//demo".
  if (auto valid = validate_path_segment(out.repository, "repository"); !valid) {
    return std::unexpected(valid.error());
  }
  out.tag = std::move(tag);
  out.reference = fmt::format("{}/{}:{}", out.registry, out.repository, out.tag);
  return out;
}

}  // namespace qel::app
