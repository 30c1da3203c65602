// The token endpoint's reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/result.h"

namespace qel::app {

// One JSON object; a member missing or null is absent, other members are ignored.
struct TokenResponse {
  std::optional<std::string> token{};
  std::optional<std::string> access_token{};
  std::optional<std::uint64_t> expires_in{};  // seconds
};

// Fails (with the JSON reader's message and position) on anything but one object, on a member
// given twice, on a member of the wrong type and on anything but white space after the object.
Result<TokenResponse> parse_token_response(std::string_view bytes);

}  // namespace qel::app
