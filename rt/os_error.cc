/*
 * Formats system errors as message and number; codes of other categories keep the message alone,
 * since their values are not errno numbers.
 */
#include "rt/os_error.h"

#include <fmt/format.h>

namespace qel::rt {

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::system_category().message(errnum), errnum);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category())
    return ec.message();
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace qel::rt
