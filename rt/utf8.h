// UTF-8 checks for text that comes from outside (arguments, files, the environment).
#pragma once

#include <string_view>

namespace qel::rt {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text without leading and trailing Unicode white space (the White_Space property: tabs,
// line breaks, blanks, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). The text must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace qel::rt
