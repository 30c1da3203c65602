// The text form of a retry delay, shown in every retry event's `retrying_in`/`retry_in`.
#pragma once

#include <chrono>
#include <string>

namespace qel::rt {

// Seconds with exactly one digit after the decimal point, then "s": 2.43 s gives "2.4s".
std::string format_retry_delay(std::chrono::nanoseconds delay);

}  // namespace qel::rt
