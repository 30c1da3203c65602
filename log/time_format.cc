/*
 * Parses a time format once into a list of items and renders that list for each time stamp, and
 * separately writes fixed RFC 3339 forms. C strftime handles the ordinary specifiers, while
 * fractions and offsets are items of their own, rendered here. Rendering needs a BrokenDownTime
 * from local_time, which carries the nanoseconds and the offset beside the C calendar fields. The
 * RFC 3339 forms use neither the items nor the local time zone.
 */
#include "log/time_format.h"

#include <fmt/format.h>

#include <cstdlib>

#include "log/escape.h"

namespace qel::log {
namespace {

// The letters z, f and v and the sign "+" are absent because parse_into handles them before it
// looks here. kNumeric lists the letters that may follow a padding flag, so "%-d" passes and "%-z"
// is rejected.
constexpr std::string_view kStrftime = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYZ%";
constexpr std::string_view kNumeric = "CdegGHIjklmMsSuUVwWyY";

// With digits 0 the shortest exact width is chosen: 42'000'000 ns divides by a million, so it gets
// 3 digits. A zero fraction then adds nothing, not even the dot.
void append_fraction(std::string& out, std::uint32_t nanos, int digits, bool dot) {
  if (digits == 0) {
    if (nanos == 0) return;
    digits = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  }
  if (dot) out += '.';
  std::uint32_t value = nanos;
  // Dropping 9 - digits decimal places truncates and never rounds up: 42'000'000 becomes 42 for 3
  // digits. The next loop fills from the right, which supplies the leading zero of "042".
  for (int i = digits; i < 9; ++i) value /= 10;
  char buf[9];
  for (int i = digits - 1; i >= 0; --i, value /= 10) buf[i] = static_cast<char>('0' + value % 10);
  out.append(buf, static_cast<std::size_t>(digits));
}

void put2(char* at, unsigned value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// The sign is written first and the rest works on the magnitude, so division does not have to deal
// with negatives: 34200 seconds give 9 hours and 570 % 60 = 30 minutes. With parts 1 only the
// hours appear.
void append_offset(std::string& out, long offset, int parts) {
  out += offset < 0 ? '-' : '+';
  const long a = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{:02}", a / 3600);
  if (parts == 0) fmt::format_to(std::back_inserter(out), "{:02}", a / 60 % 60);
  if (parts >= 2) fmt::format_to(std::back_inserter(out), ":{:02}", a / 60 % 60);
  if (parts >= 3) fmt::format_to(std::back_inserter(out), ":{:02}", a % 60);
}

// Appends to items and calls itself for the composites. On false, items may already hold the part
// that was read, so the caller must discard it.
bool parse_into(std::string_view text, TimeItems& items) {
  std::string literal;
  const auto flush = [&] {
    if (!literal.empty()) items.push_back({TimeItem::Kind::Literal, std::move(literal)});
    literal.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      literal += text[i++];
      continue;
    }
    // Pending literal text must become an item before the specifier does, or the two would render
    // in the wrong order.
    flush();
    const std::string_view rest = text.substr(i + 1);
    const auto fraction = [&](std::string_view spec, int digits, bool dot) {
      if (!rest.starts_with(spec)) return false;
      items.push_back({TimeItem::Kind::Fraction, "", digits, dot});
      i += 1 + spec.size();
      return true;
    };
    // The first match adds its item and moves i, and the || chain stops there, so at most one of
    // these applies.
    if (fraction(".3f", 3, true) || fraction(".6f", 6, true) || fraction(".9f", 9, true) ||
        fraction(".f", 0, true) || fraction("3f", 3, false) || fraction("6f", 6, false) ||
        fraction("9f", 9, false) || fraction("f", 9, false)) {
      continue;
    }
    if (rest.starts_with("z")) {
      items.push_back({TimeItem::Kind::Offset, "", 0});
      i += 2;
      continue;
    }
    if (rest.starts_with(":::z") || rest.starts_with("::z") || rest.starts_with(":z")) {
      // The index of "z" equals the number of colons: 1 gives parts 2, 2 gives parts 3, and 3
      // gives the hours-only form, parts 1.
      const int colons = static_cast<int>(rest.find('z'));
      items.push_back({TimeItem::Kind::Offset, "", colons == 3 ? 1 : colons + 1});
      i += 1 + colons + 1;
      continue;
    }
    if (rest.starts_with("+")) {
      // The expansion contains no composite itself, so the recursion goes one level deep.
      if (!parse_into("%Y-%m-%dT%H:%M:%S%.f%:z", items)) return false;
      i += 2;
      continue;
    }
    if (rest.starts_with("v")) {
      if (!parse_into("%e-%b-%Y", items)) return false;
      i += 2;
      continue;
    }
    std::size_t len = 1;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '_' || rest[0] == '0')) {
      if (rest.size() < 2 || kNumeric.find(rest[1]) == std::string_view::npos) return false;
      len = 2;
    } else if (rest.empty() || kStrftime.find(rest[0]) == std::string_view::npos) {
      return false;
    }
    items.push_back({TimeItem::Kind::Strftime, "%" + std::string(rest.substr(0, len))});
    i += 1 + len;
  }
  flush();
  return true;
}

std::string rfc3339(std::chrono::system_clock::time_point t, int digits, std::string_view zone) {
  // Calendar arithmetic instead of gmtime_r, which takes the C library's time-zone lock.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Because secs is floored, the remainder is not negative even before 1970: -0.25 s gives second
  // -1 and 750'000'000 ns.
  const auto nanos = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{secs - day};
  const int year = static_cast<int>(date.year());
  const auto month = static_cast<unsigned>(date.month());
  const auto mday = static_cast<unsigned>(date.day());
  const auto hour = static_cast<unsigned>(time.hours().count());
  const auto minute = static_cast<unsigned>(time.minutes().count());
  const auto second = static_cast<unsigned>(time.seconds().count());
  std::string out;
  out.reserve(40);
  if (year >= 0 && year <= 9999) {
    // The punctuation is already in place and put2 overwrites only digits; the append leaves out
    // the terminating NUL.
    char buf[] = "0000-00-00T00:00:00";
    put2(buf, static_cast<unsigned>(year) / 100);
    put2(buf + 2, static_cast<unsigned>(year) % 100);
    put2(buf + 5, month);
    put2(buf + 8, mday);
    put2(buf + 11, hour);
    put2(buf + 14, minute);
    put2(buf + 17, second);
    out.append(buf, sizeof buf - 1);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month,
                   mday, hour, minute, second);
  }
  append_fraction(out, nanos, digits, true);
  out += zone;
  return out;
}

}  // namespace

Result<TimeItems> parse_time_format(std::string_view text) {
  TimeItems items;
  if (!parse_into(text, items)) return fail("invalid --log-time-format " + debug_quoted(text));
  return items;
}

BrokenDownTime local_time(std::chrono::system_clock::time_point t) {
  BrokenDownTime out;
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  out.nanos = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  localtime_r(&tt, &out.tm);
  // This is the offset in force at that moment, daylight saving included, so it can differ between
  // two events.
  out.utc_offset = out.tm.tm_gmtoff;
  return out;
}

void render_time(std::string& out, const TimeItems& items, const BrokenDownTime& t) {
  for (const auto& item : items) {
    switch (item.kind) {
      case TimeItem::Kind::Literal:
        out += item.text;
        break;
      case TimeItem::Kind::Fraction:
        append_fraction(out, t.nanos, item.digits, item.dot);
        break;
      case TimeItem::Kind::Offset:
        append_offset(out, t.utc_offset, item.digits);
        break;
      case TimeItem::Kind::Strftime: {
        char buf[128];
        // A result of 0 means either empty text, as %p gives in some locales, or text that does
        // not fit the buffer; both append nothing.
        const std::size_t n = std::strftime(buf, sizeof buf, item.text.c_str(), &t.tm);
        out.append(buf, n);
        break;
      }
    }
  }
}

std::string rfc3339_millis_utc(std::chrono::system_clock::time_point t) {
  return rfc3339(std::chrono::floor<std::chrono::milliseconds>(t), 3, "Z");
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) { return rfc3339(t, 0, "+00:00"); }

}  // namespace qel::log
