// The challenges of WWW-Authenticate headers, as far as a registry client acts on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/http_client.h"

namespace qel::app {

// One challenge as written: the scheme unchanged, parameter keys in lower case, in order.
struct ParsedChallenge {
  std::string scheme{};
  std::vector<std::pair<std::string, std::string>> params{};
};

// Where and for what to fetch a bearer token.
struct BearerChallenge {
  std::string realm{};  // the token endpoint's URL
  std::optional<std::string> service{};
  std::optional<std::string> scope{};

  friend bool operator==(const BearerChallenge&, const BearerChallenge&) = default;
};

struct BasicChallenge {
  friend bool operator==(const BasicChallenge&, const BasicChallenge&) = default;
};

using AuthChallenge = std::variant<BasicChallenge, BearerChallenge>;

// "key=value" or `key="quoted \"value\""`: the key trimmed and lower-cased, made only of
// ASCII letters, digits, "_" and "-"; the value trimmed and unquoted. Nothing without "=" or
// with another key.
std::optional<std::pair<std::string, std::string>> parse_auth_param(std::string_view text);

// "Basic" (any case) gives Basic; "Bearer" with a realm gives Bearer (a later parameter
// replaces an earlier one of the same key); anything else nothing.
std::optional<AuthChallenge> classify_challenge(const ParsedChallenge& challenge);

// The challenges of one header value (valid UTF-8) that the client can act on, in order.
// Commas outside double quotes separate pieces; a piece whose first word is a scheme-like
// token starts a challenge, the other pieces add parameters to the latest one. Unreadable
// pieces are skipped, never failed.
std::vector<AuthChallenge> parse_www_authenticate(std::string_view value);

// Over every WWW-Authenticate header in order (values with bytes other than tab and 0x20 to
// 0x7E skipped): the first Bearer challenge, else Basic when one was offered, else nothing.
std::optional<AuthChallenge> bearer_challenge(const std::vector<http::HttpHeader>& headers);

}  // namespace qel::app
