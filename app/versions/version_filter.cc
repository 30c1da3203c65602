/*
 * Ranks version strings, filters lists of them and parses the small texts that versions come from.
 * apply_version_filter settles the sort mode, drops entries by pattern and exclusion, sorts, and
 * cuts last, so the limit counts only surviving versions. Its sort uses compare_versions, which
 * picks a ranking by mode and swaps the arguments: the rank functions answer in natural order, the
 * public comparison puts the highest first. Each mode ends in a plain text comparison, so only
 * identical strings compare equal.
 */
#include "app/versions/version_filter.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "log/escape.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

std::unexpected<AppError> invalid(std::string message) {
  return app_fail(AppErrorKind::InvalidInput, std::move(message));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Of two identifiers, `number_above` says whether a number ranks above a text.
std::strong_ordering rank_identifier(const VersionIdentifier& x, const VersionIdentifier& y,
                                     bool number_above) {
  const auto* xn = std::get_if<std::uint64_t>(&x);
  const auto* yn = std::get_if<std::uint64_t>(&y);
  if (xn && yn) return *xn <=> *yn;
  // Texts compare byte by byte, so "rc10" ranks below "rc9".
  if (!xn && !yn) return std::get<std::string>(x).compare(std::get<std::string>(y)) <=> 0;
  // Exactly one side is a number here. In the core, 2 ranks above "x"; in a pre-release, where
  // number_above is false, 1 ranks below "alpha".
  bool x_above = (xn != nullptr) == number_above;
  return x_above ? std::strong_ordering::greater : std::strong_ordering::less;
}

// How x ranks against y under the semver rules: greater when x ranks above.
std::strong_ordering rank_semver(std::string_view x_text, std::string_view y_text) {
  ParsedVersion x = parse_version(x_text);
  ParsedVersion y = parse_version(y_text);
  const VersionIdentifier zero = std::uint64_t{0};
  std::size_t longest = std::max(x.core.size(), y.core.size());
  for (std::size_t i = 0; i < longest; ++i) {
    // Missing core pieces count as zero, so "1.2" and "1.2.0" tie here and the text comparison at
    // the end puts "1.2.0" higher.
    const VersionIdentifier& xi = i < x.core.size() ? x.core[i] : zero;
    const VersionIdentifier& yi = i < y.core.size() ? y.core[i] : zero;
    if (auto c = rank_identifier(xi, yi, true); c != 0) return c;
  }
  // A release ranks above its own pre-releases: "1.0.0" is above "1.0.0-rc.1".
  if (x.prerelease.has_value() != y.prerelease.has_value()) {
    return x.prerelease ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (x.prerelease) {
    std::size_t common = std::min(x.prerelease->size(), y.prerelease->size());
    for (std::size_t i = 0; i < common; ++i) {
      if (auto c = rank_identifier((*x.prerelease)[i], (*y.prerelease)[i], false); c != 0) return c;
    }
    // With all common identifiers equal, the longer list wins: "1.0-rc.1" is above "1.0-rc".
    if (auto c = x.prerelease->size() <=> y.prerelease->size(); c != 0) return c;
  }
  // Build metadata took no part so far. This makes "1.0+a" and "1.0+b" differ, which keeps the
  // sorted order independent of the input order.
  return x_text.compare(y_text) <=> 0;
}

// The runs of ASCII digits as numbers; a run too large counts as the largest number.
std::vector<std::uint64_t> digit_runs(std::string_view text) {
  std::vector<std::uint64_t> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      auto digit = static_cast<std::uint64_t>(text[i] - '0');
      // The test comes before the multiplication, so nothing wraps. Once the value is the maximum,
      // each further digit keeps it there.
      value = value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10
                  ? std::numeric_limits<std::uint64_t>::max()
                  : value * 10 + digit;
    }
    runs.push_back(value);
  }
  return runs;
}

std::strong_ordering rank_numeric(std::string_view x, std::string_view y) {
  // The lists compare element by element and a shorter prefix ranks lower: "1.10" gives {1, 10},
  // above "1.9" with {1, 9}, while "1.2" is below "1.2.0".
  if (auto c = digit_runs(x) <=> digit_runs(y); c != 0) return c;
  return x.compare(y) <=> 0;
}

std::vector<VersionIdentifier> identifiers(std::string_view text) {
  std::vector<VersionIdentifier> out;
  for (;;) {
    std::size_t dot = text.find('.');
    // Every round adds one piece, so empty text gives one empty identifier, and "1..2" gives 1, ""
    // and 2.
    out.push_back(version_identifier(text.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

std::string_view trim(std::string_view text) {
  // The Unicode trim is used only on valid UTF-8; other bytes lose just ASCII white space.
  if (rt::is_valid_utf8(text)) return rt::trim_unicode_whitespace(text);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

VersionIdentifier version_identifier(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  // A lone "+" leaves no digits and stays text. Leading zeros are accepted, so "007" becomes 7.
  if (digits.empty() || !std::ranges::all_of(digits, is_digit)) return std::string(text);
  std::uint64_t value = 0;
  for (char c : digits) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // A number too large for 64 bits stays text here, whereas digit_runs clamps it.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::string(text);
    value = value * 10 + digit;
  }
  return value;
}

ParsedVersion parse_version(std::string_view text) {
  // Metadata is cut first so that a hyphen inside it cannot start a pre-release. "1.2-rc.1+b5"
  // gives the core {1, 2} and the pre-release {"rc", 1}.
  text = text.substr(0, text.find('+'));
  ParsedVersion out;
  std::size_t dash = text.find('-');
  out.core = identifiers(text.substr(0, dash));
  // A trailing dash still makes a pre-release, holding one empty identifier, so "1.0-" ranks below
  // "1.0".
  if (dash != std::string_view::npos) out.prerelease = identifiers(text.substr(dash + 1));
  return out;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b, VersionSort mode) {
  switch (mode) {
    case VersionSort::Semver:
      // With the arguments swapped, comparing "1.0" with "2.0" gives greater, since the second
      // ranks above the first.
      return rank_semver(b, a);
    case VersionSort::Numeric:
      return rank_numeric(b, a);
    case VersionSort::String:
      break;
  }
  return b.compare(a) <=> 0;
}

std::strong_ordering compare_version_strings(std::string_view a, std::string_view b) {
  return compare_versions(a, b, VersionSort::Semver);
}

AppResult<std::vector<std::string>> apply_version_filter(std::vector<std::string> versions,
                                                         const VersionFilter& filter) {
  VersionSort mode = VersionSort::Semver;
  if (filter.sort) {
    if (*filter.sort == "numeric") {
      mode = VersionSort::Numeric;
    } else if (*filter.sort == "string") {
      mode = VersionSort::String;
    } else if (*filter.sort != "semver") {
      return invalid("invalid version filter sort " + log::debug_quoted(*filter.sort) +
                     "; expected semver, numeric, or string");
    }
  }
  if (filter.pattern) {
    RE2::Options options;
    // RE2 would otherwise also log a bad pattern itself; the caller gets the reason in the
    // returned error.
    options.set_log_errors(false);
    RE2 pattern(*filter.pattern, options);
    if (!pattern.ok()) return invalid("invalid version filter pattern: " + pattern.error());
    std::erase_if(versions, [&](const std::string& v) { return !RE2::PartialMatch(v, pattern); });
  }
  if (!filter.exclude.empty()) {
    // Exclusion needs the identical text: excluding "1.0" keeps "1.0.0".
    std::erase_if(versions, [&](const std::string& v) {
      return std::ranges::find(filter.exclude, v) != filter.exclude.end();
    });
  }
  std::ranges::stable_sort(versions, [mode](const std::string& x, const std::string& y) {
    return compare_versions(x, y, mode) == std::strong_ordering::less;
  });
  // The limit is known to be below the list's size before the cast, so the cast cannot lose any of
  // its value.
  if (filter.limit && *filter.limit < versions.size()) {
    versions.resize(static_cast<std::size_t>(*filter.limit));
  }
  return versions;
}

std::vector<std::string> parse_version_list(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    // The "#" is looked for after trimming, so an indented comment line is skipped too.
    if (!line.empty() && !line.starts_with('#')) out.emplace_back(line);
    // The last line is handled before this test, so it needs no line end.
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

AppResult<GithubRepository> parse_github_releases_url(std::string_view url, std::string_view host) {
  std::string_view rest = url;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  bool matched = false;
  for (std::string_view scheme : {"https://", "http://"}) {
    std::string prefix = std::string(scheme) + std::string(host) + "/";
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return invalid("unsupported GitHub releases URL " + log::debug_quoted(url));
  std::size_t slash = rest.find('/');
  std::string_view owner = rest.substr(0, slash);
  if (owner.empty()) return invalid("missing GitHub owner in " + log::debug_quoted(url));
  std::string_view repo;
  if (slash != std::string_view::npos) {
    repo = rest.substr(slash + 1);
    repo = repo.substr(0, repo.find('/'));
  }
  if (repo.empty()) return invalid("missing GitHub repo in " + log::debug_quoted(url));
  return GithubRepository{std::string(owner), std::string(repo)};
}

std::string_view strip_version_prefix(std::string_view text) {
  return text.starts_with('v') ? text.substr(1) : text;
}

std::string_view last_path_segment(std::string_view text) {
  // "a/b/" gives "b". With two trailing slashes the last part is empty, and "a/b//" comes back
  // whole.
  std::string_view rest = text.ends_with('/') ? text.substr(0, text.size() - 1) : text;
  std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return text;
  std::string_view last = rest.substr(slash + 1);
  return last.empty() ? text : last;
}

std::uint64_t page_size(std::optional<std::uint64_t> limit) {
  if (!limit) return 100;
  if (*limit == 0) return 1;
  return std::min<std::uint64_t>(*limit, 100);
}

std::string error_chain_text(const std::exception& error) {
  std::string text = error.what();
  try {
    // This does nothing when the error carries no nested one, which ends the recursion. An error
    // "a" nesting "b" reads "a: b".
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += ": " + error_chain_text(cause);
  } catch (...) {
  }
  return text;
}

}  // namespace qel::app
