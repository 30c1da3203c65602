/*
 * Encoding and decoding both stream bits through a 32-bit accumulator, regrouping between
 * eight-bit bytes and six-bit alphabet indexes.
 */
#include "rt/detail/base64_codec.h"

namespace qel::rt::detail {

std::string base64_encode(std::span<const std::uint8_t> bytes, std::string_view alphabet,
                          bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Overflow drops only bits already written out, since at most 12 are pending.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3F];
    }
  }
  // One leftover byte leaves 2 bits, two leave 4; zeros fill the group, so a lone 0xFF gives
  // indexes 63 and 48.
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3F];
  if (pad) out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text,
                                                                std::string_view alphabet) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto v = alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Two trailing characters leave 4 unused bits here, three leave 2.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace qel::rt::detail
