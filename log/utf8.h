// Walking UTF-8 text one Unicode scalar value at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel::log {

// The replacement character a malformed byte decodes to.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the scalar value that starts at `pos` and moves `pos` past it. A byte that does not
// start a well-formed sequence (overlong forms, surrogates and values above U+10FFFF included)
// decodes to kReplacementChar and advances by one byte, so every byte is consumed exactly once.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

}  // namespace qel::log
