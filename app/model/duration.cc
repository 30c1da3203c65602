/*
 * Turns a short text such as "90s" into seconds in three passes: find where the digits end, pick
 * the unit's factor, then build the number and multiply with overflow checks.
 */
#include "app/model/duration.h"

#include <string>

namespace qel::app {

AppResult<WholeSeconds> parse_duration(std::string_view text) {
  auto invalid = [&] {
    return app_fail(AppErrorKind::InvalidInput, "invalid timeout " + std::string(text));
  };
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Exactly one character must follow the digits: "10m" has two digits and size 3, while "10", "m"
  // and "10ms" fail here.
  if (digits == 0 || text.size() != digits + 1) return invalid();
  std::uint64_t unit = 0;
  switch (text[digits]) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    default:
      return invalid();
  }
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // 18446744073709551615 still fits; ending in 6 instead, the last addition overflows and the
    // text is invalid.
    if (__builtin_mul_overflow(count, 10, &count) || __builtin_add_overflow(count, digit, &count)) {
      return invalid();
    }
  }
  std::uint64_t seconds = 0;
  // "18446744073709551615s" passes, but the same number with "m" ends here.
  if (__builtin_mul_overflow(count, unit, &seconds)) {
    return app_fail(AppErrorKind::InvalidInput, "timeout " + std::string(text) + " is too large");
  }
  return WholeSeconds(seconds);
}

}  // namespace qel::app
