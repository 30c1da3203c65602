// Standard base64 (RFC 4648, section 4) with "=" padding, as PEM bodies carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::rt {

// The alphabet A-Z a-z 0-9 + / and "=" up to a multiple of four characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict decoding: a length that is a multiple of four, only the 64 characters of the
// alphabet, "=" only as the one or two last characters and exactly as many as the length
// needs, the unused low bits of the last data character zero, and no white space anywhere.
// So every byte string has exactly one accepted text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace qel::rt
