// Names made safe for use as one file-name component or a log label.
#pragma once

#include <string>
#include <string_view>

namespace qel::app {

// Keeps ASCII letters, digits, '-', '.' and '_' and turns every other character (a multi-byte
// UTF-8 character, or a malformed byte, counting as one) into '_'. The result is ASCII with as
// many characters as the input. "." and ".." stay as they are: callers that build paths must
// handle them.
std::string sanitize_name(std::string_view name);

}  // namespace qel::app
