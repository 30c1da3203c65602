// Version lists of an app: the comparison in three modes, the filter that narrows, orders and
// cuts a list (the "filter" of an app's "versions" settings), and the small pieces tools use to
// read versions from their sources.
#pragma once

#include <compare>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/error.h"
#include "app/model/version_settings.h"

namespace qel::app {

enum class VersionSort { Semver, Numeric, String };

// The filter's steps in order: the sort mode is checked first ("invalid version filter sort
// "…"; expected semver, numeric, or string"); versions without a match of `pattern` anywhere
// are dropped (a pattern that does not compile: "invalid version filter pattern: " and the
// engine's text; the engine runs in linear time, so no pattern can hang a tool); versions equal
// to an `exclude` entry are dropped; a stable sort puts the highest first; `limit` keeps the
// first ones. `prerelease` is not applied here. Failures are invalid input.
AppResult<std::vector<std::string>> apply_version_filter(std::vector<std::string> versions,
                                                         const VersionFilter& filter);

// How `b` compares with `a`: greater when b ranks above a. Sorting so that x comes before y
// when compare_versions(x, y, mode) is less puts the highest version first.
std::strong_ordering compare_versions(std::string_view a, std::string_view b, VersionSort mode);
std::strong_ordering compare_version_strings(std::string_view a, std::string_view b);

// An identifier: a number when the text is digits (one "+" may lead) that fit 64 bits, else
// the text.
using VersionIdentifier = std::variant<std::uint64_t, std::string>;
VersionIdentifier version_identifier(std::string_view text);

struct ParsedVersion {
  std::vector<VersionIdentifier> core{};
  std::optional<std::vector<VersionIdentifier>> prerelease{};

  friend bool operator==(const ParsedVersion&, const ParsedVersion&) = default;
};
// Build metadata (from the first "+") dropped; core and pre-release split at the first "-",
// each cut at every "." (empty pieces kept). A leading "v" is not special.
ParsedVersion parse_version(std::string_view text);

// The lines of a plain list: "\r" before a line end removed, white space trimmed, empty lines
// and lines beginning with "#" skipped.
std::vector<std::string> parse_version_list(std::string_view text);

struct GithubRepository {
  std::string owner{};
  std::string repo{};

  friend bool operator==(const GithubRepository&, const GithubRepository&) = default;
};
inline constexpr std::string_view kGithubHost = "github.com";
// "https://{host}/{owner}/{repo}[/...]" (or http), trailing slashes ignored. Failures name the
// URL quoted: "unsupported GitHub releases URL …", "missing GitHub owner in …", "missing
// GitHub repo in …".
AppResult<GithubRepository> parse_github_releases_url(std::string_view url,
                                                      std::string_view host = kGithubHost);

// Without one leading lower-case "v".
std::string_view strip_version_prefix(std::string_view text);
// The part after the last "/" (one trailing "/" ignored); the whole text when there is no "/"
// or that part is empty.
std::string_view last_path_segment(std::string_view text);
// Entries per page to ask a source for: 100 without a limit, 1 for 0, else the limit up to 100.
std::uint64_t page_size(std::optional<std::uint64_t> limit);
// The error's text, then ": " and the text of each nested cause in turn.
std::string error_chain_text(const std::exception& error);

// The records of the version sources (GitHub releases and tags, winget, NuGet registration).
// Their fields are the services' own; tools that fetch from a source fill them.
struct Release {};
struct TagEntry {};
struct WingetVersion {};
struct WingetVersionResponse {};
struct NugetCatalogEntry {};
struct NugetRegistrationLeaf {};
struct NugetRegistrationPage {};
struct NugetRegistrationIndex {};

}  // namespace qel::app
