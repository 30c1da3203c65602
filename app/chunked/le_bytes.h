// Little-endian integers in byte strings. Callers check the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::app {

// Works down from the highest byte: the bytes 34 12 at width 2 give 0x12, then 0x1234. A width
// above 8 would shift the top bytes out of the value.
inline std::uint64_t load_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    // Without the cast, a byte of 0x80 or more could sign-extend where char is signed and set all
    // higher bits.
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

inline std::uint32_t load_u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(load_le(bytes, at, 4));
}

inline std::uint64_t load_u64(std::string_view bytes, std::size_t at) {
  return load_le(bytes, at, 8);
}

// Emits the lowest byte first, so 0x1234 at width 2 becomes 34 12, which load_le turns back into
// 0x1234.
inline void append_le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline void append_u32(std::string& out, std::uint32_t value) { append_le(out, value, 4); }
inline void append_u64(std::string& out, std::uint64_t value) { append_le(out, value, 8); }

}  // namespace qel::app
