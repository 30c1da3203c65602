/*
 * Formats doubles with std::to_chars, which gives the shortest digits that read back to the same
 * value and ignores the locale.
 */
#include "log/float_text.h"

#include <charconv>
#include <cmath>

namespace qel::log {
namespace {

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

std::string to_chars_text(double v, std::chars_format format) {
  // The longest fixed forms, those of the tiniest negative values, take 327 characters, so the
  // buffer suffices and `ec` is not checked.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  return std::string(buf, end);
}

}  // namespace

std::string float_text(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  const double magnitude = std::fabs(v);
  // Zero is kept out of the exponent form and becomes "0.0".
  if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    // to_chars writes "1.5e-05"; the wanted form is "1.5e-5".
    std::string s = to_chars_text(v, std::chars_format::scientific);
    const auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    // stoi drops the plus sign and leading zeros: "+16" becomes 16, "-05" becomes -5.
    const int exponent = std::stoi(s.substr(e + 1));
    return mantissa + "e" + std::to_string(exponent);
  }
  std::string s = to_chars_text(v, std::chars_format::fixed);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string float_plain_text(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  return to_chars_text(v, std::chars_format::fixed);
}

}  // namespace qel::log
