// The one base64 codec behind both alphabets (rt/base64.h, rt/base64url.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::rt::detail {

// The bytes as characters of the 64-character `alphabet`; with `pad`, "=" up to a multiple of
// four characters.
std::string base64_encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad);

// Decodes characters of `alphabet` only (no padding): a length that leaves one character over
// is refused, and the unused low bits of the last character must be zero, so every byte string
// has exactly one accepted text.
std::optional<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text,
                                                                std::string_view alphabet);

}  // namespace qel::rt::detail
