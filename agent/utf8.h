// UTF-8 text from bytes the agent does not control (child output, file contents, HTTP bodies).
#pragma once

#include <string>
#include <string_view>

namespace qel::agent {

// The bytes as valid UTF-8: each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The text without Unicode white space at either end. Expects valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qel::agent
