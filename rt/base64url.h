// Base64url (RFC 4648, section 5) without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::rt {

// The alphabet A-Z a-z 0-9 - _ and no "=" padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict decoding: only the 64 characters of the alphabet, no "=", no length that cannot come
// from whole bytes (a remainder of one character), and the unused low bits of the last
// character must be zero, so every byte string has exactly one accepted text.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace qel::rt
