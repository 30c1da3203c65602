// Time stamps: the strftime-style "--log-time-format" of the console text format, and the
// RFC 3339 forms of the JSON output and the capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.h"

namespace qel::log {

struct TimeItem {
  enum class Kind {
    Literal,   // text copied as is
    Strftime,  // one C strftime specifier, as "%Y" or "%-d"
    Fraction,  // fractional seconds
    Offset,    // UTC offset with colons
  };
  Kind kind;
  std::string text;  // Literal: the text; Strftime: the specifier
  int digits = 0;    // Fraction: 3, 6 or 9, or 0 for the fewest that show it exactly;
                     // Offset: 0 "+0930", or with colons 2 "+09:30", 3 "+09:30:00", 1 "+09"
  bool dot = false;  // Fraction: preceded by "."
};

// The parsed format: parsed once at set-up, rendered per event.
using TimeItems = std::vector<TimeItem>;

// Reads the format: the usual strftime specifiers (%Y %m %d %H %M %S %b %a %j %z %Z %s %e %k
// %I %p %P %D %F %T %R %c %x %X %r %U %W %V %G %g %u %w %C %y %n %t %%, numeric ones with the
// padding flags "-", "_" or "0"), the fractions %f (nanoseconds, 9 digits), %.f (".", then 3, 6
// or 9 digits, nothing when zero), %.3f %.6f %.9f and %3f %6f %9f, the offsets %:z %::z %:::z
// and the composites %v and %+. Anything else, or a lone "%" at the end, gives
// "invalid --log-time-format " and the whole text quoted. An empty text gives no items.
Result<TimeItems> parse_time_format(std::string_view text);

struct BrokenDownTime {
  std::tm tm{};
  std::uint32_t nanos = 0;
  long utc_offset = 0;  // seconds east of UTC
};

BrokenDownTime local_time(std::chrono::system_clock::time_point t);

void render_time(std::string& out, const TimeItems& items, const BrokenDownTime& t);

// "2026-03-01T12:00:05.042Z": UTC, exactly three fraction digits.
std::string rfc3339_millis_utc(std::chrono::system_clock::time_point t);
// "2026-03-01T12:00:05.042+00:00": UTC, with 0, 3, 6 or 9 fraction digits, the fewest that show
// the time exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace qel::log
