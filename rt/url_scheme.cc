/*
 * Finds the separator first, then validates what precedes it; nothing is copied, so the URL's
 * characters must outlive the returned views.
 */
#include "rt/url_scheme.h"

namespace qel::rt {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<UrlScheme> split_url_scheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0 || !is_ascii_letter(url[0])) return std::nullopt;
  const std::string_view scheme = url.substr(0, end);
  for (char c : scheme) {
    if (!is_scheme_char(c)) return std::nullopt;
  }
  return UrlScheme{scheme, url.substr(end + 3)};
}

}  // namespace qel::rt
