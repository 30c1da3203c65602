/*
 * Converts to fractional seconds before rounding, so 1,960,000,000 ns gives "2.0s".
 */
#include "rt/retry_delay.h"

#include <fmt/format.h>

namespace qel::rt {

std::string format_retry_delay(std::chrono::nanoseconds delay) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(delay).count());
}

}  // namespace qel::rt
