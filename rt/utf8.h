// UTF-8 checks for text that comes from outside (arguments, files, the environment).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::rt {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The bytes as valid UTF-8: each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Length of the well-formed sequence that starts at `pos` (1 to 4), or 0 when none does, with
// `bad` set to how many bytes form the maximal invalid subpart (for a sequence cut short by
// the end of the text, the bytes up to that end).
std::size_t valid_sequence(std::string_view text, std::size_t pos, std::size_t& bad);

// The character a malformed byte stands for.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character that starts at `pos` and moves `pos` past it. A byte that does not
// start a well-formed sequence gives kReplacementChar and advances by one byte, so every byte
// is consumed exactly once.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Whether the character has the Unicode White_Space property (tabs, line breaks, blanks,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);

// The text without leading and trailing Unicode white space (the White_Space property: tabs,
// line breaks, blanks, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). The text must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);
// The same, at the end of the text only.
std::string_view trim_trailing_unicode_whitespace(std::string_view text);

}  // namespace qel::rt
