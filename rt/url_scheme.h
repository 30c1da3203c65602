// The scheme of a URL text, the one place the agent's own URL readers split it off. Schemes
// are matched byte for byte: "HTTPS://x" has the scheme "HTTPS", which no caller knows.
//
//   auto url = rt::split_url_scheme(text);
//   if (url && url->scheme == "https") connect_tls(url->rest);
#pragma once

#include <optional>
#include <string_view>

namespace qel::rt {

struct UrlScheme {
  std::string_view scheme;  // what comes before "://"
  std::string_view rest;    // what comes after it
};

// The text split at its first "://" when what comes before is a scheme (a letter, then
// letters, digits, "+", "-" or "."); nothing otherwise. Views into `url`.
std::optional<UrlScheme> split_url_scheme(std::string_view url);

}  // namespace qel::rt
