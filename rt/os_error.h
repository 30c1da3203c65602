// The operating system's error texts, with the error number: "No such file or directory (os
// error 2)".
#pragma once

#include <string>
#include <system_error>

namespace qel::rt {

// The text of an errno value.
std::string os_error_text(int errnum);

// The same for an error code of the system or generic category (what std::filesystem
// reports); an error of another category gives its message alone.
std::string os_error_text(const std::error_code& ec);

}  // namespace qel::rt
