/*
 * Puts an exit status into words, testing the signal first; a negative code such as -1 shows as
 * 0xffffffff.
 */
#include "app/process/exit_status.h"

#include <fmt/format.h>

namespace qel::app {

std::string ExitStatus::text() const {
  if (signal_ != 0) return fmt::format("signal: {}", signal_);
  const auto bits = static_cast<std::uint32_t>(code_);
  if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
  return fmt::format("exit code: {}", code_);
}

}  // namespace qel::app
