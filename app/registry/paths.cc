/*
 * Small independent helpers for talking to a registry: they cut a URL down to its path, derive the
 * token scope a request needs from its method and path, and check or word header and status text.
 */
#include "app/registry/paths.h"

#include <algorithm>

#include "http/http_client.h"

namespace qel::app {

std::string url_path(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto slash = url.find('/', scheme_end + 3);
  // A URL with a host but no path comes back whole, not as "/".
  if (slash == std::string_view::npos) return std::string(url);
  return std::string(url.substr(slash));
}

std::optional<std::string> registry_scope_for_path(std::string_view method, std::string_view path) {
  // The query goes first, so that a marker inside it cannot match.
  path = path.substr(0, path.find('?'));
  constexpr std::string_view kPrefix = "/v2/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kPrefix.size());
  if (rest == "_catalog") return "registry:catalog:*";
  std::size_t marker = std::string_view::npos;
  for (const std::string_view m : {"/manifests/", "/blobs/", "/tags/"}) {
    // The rightmost marker wins, since a repository name may contain such a part itself: GET on
    // /v2/a/tags/b/manifests/1 gives "repository:a/tags/b:pull".
    const auto at = rest.rfind(m);
    if (at != std::string_view::npos && (marker == std::string_view::npos || at > marker)) {
      marker = at;
    }
  }
  // A marker at 0 would mean an empty repository name.
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  const std::string_view action = method == "GET" || method == "HEAD" ? "pull" : "push";
  std::string scope = "repository:";
  scope += rest.substr(0, marker);
  scope += ':';
  scope += action;
  return scope;
}

bool is_plain_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string http_status_text(int status) {
  std::string text = std::to_string(status);
  text += ' ';
  text += http::standard_reason_phrase(status).value_or("<unknown status code>");
  return text;
}

}  // namespace qel::app
