// URL pieces by libcurl's own URL parser, so that what callers compare and resolve is what the
// client will connect to.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.h"

namespace qel::http {

// Where a URL connects to: scheme and host in lower case, the port filled in from the scheme
// when the URL names none. Two URLs of the same origin reach the same server.
struct UrlOrigin {
  std::string scheme{};
  std::string host{};  // IPv6 addresses in brackets
  unsigned port = 0;

  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

// Fails for a text that is not an absolute URL.
Result<UrlOrigin> url_origin(std::string_view url);

// A reference (a redirect's Location) resolved against the URL it was received from, as
// browsers and libcurl do: an absolute URL stands alone, "/x" replaces the path, "x" is
// relative to the last "/", "?q" keeps the path. Fails for an unusable reference.
Result<std::string> resolve_url(std::string_view base, std::string_view reference);

// The URL with ("key", value) pairs appended to its query in order, each value form-encoded
// ("a b&c" becomes "a+b%26c"). Fails for a text that is not an absolute URL.
Result<std::string> append_query(std::string_view url,
                                 const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace qel::http
