// The text form of phase timeouts and probe intervals: decimal digits and one unit, "s", "m"
// or "h" ("90s", "10m", "2h").
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/error.h"

namespace qel::app {

// A whole number of seconds, up to 2^64 - 1.
using WholeSeconds = std::chrono::duration<std::uint64_t>;

// ASCII digits only (no sign, space or other script's digits), then exactly one unit letter.
// Fails with "invalid timeout {text}", or "timeout {text} is too large" when the number fits
// in 64 bits but the seconds do not.
AppResult<WholeSeconds> parse_duration(std::string_view text);

}  // namespace qel::app
