// Base64 with the URL- and file-safe alphabet ("-" and "_"), without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::agent {

std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Nothing when the text holds a character outside the alphabet, padding, or a length that
// no encoding without padding has.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace qel::agent
