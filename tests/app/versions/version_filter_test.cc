/*
 * Checks how version lists are filtered and ranked, along with the parsing helpers around them.
 * Filter cases pass through parse_app_config before apply_version_filter, so the JSON spelling of
 * a filter is tested as well. The ranking has tests of its own: compare_versions in each mode,
 * then the identifiers and parsed parts of a version. The comparison puts the higher version
 * first, so a result of greater means "comes later in the list". The last test covers version
 * lists, GitHub URLs, tag names, page sizes and nested errors.
 */
#include "app/versions/version_filter.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/model/app_config.h"

namespace qel::app {
namespace {

using Versions = std::vector<std::string>;

// The filter as an app configuration document gives it.
VersionFilter filter_from(const std::string& filter_json) {
  // The argument is pasted in as a JSON value, so "{}" gives a filter with every field left out.
  auto config = parse_app_config(R"({"versions":{"filter":)" + filter_json + "}}");
  EXPECT_TRUE(config) << config.error().message();
  return config->versions ? config->versions->filter : VersionFilter{};
}

TEST(VersionFilter, FiltersSortsAndCuts) {
  const Versions mixed = {"1.10.0", "1.2.0", "1.10.0-rc.1", "1.10.0-beta", "1.10.0-rc.2"};
  // The order of the steps shows in the result. The pattern keeps 1.0, 1.1 and 1.2, the exclusion
  // drops 1.2, and a limit of 1 then leaves 1.1; cutting first would have kept only 2.0, which the
  // pattern rejects. An unknown sort is reported even when the pattern is bad too, with control
  // characters escaped in the message. Backreferences and lookahead are errors.
  const struct {
    std::string name;
    Versions versions;
    std::string filter;
    Versions result;
    std::string message;  // instead of a result
  } cases[] = {
      {"semver with pre-releases", mixed, "{}",
       {"1.10.0", "1.10.0-rc.2", "1.10.0-rc.1", "1.10.0-beta", "1.2.0"}, ""},
      {"semver named", mixed, R"({"sort":"semver"})",
       {"1.10.0", "1.10.0-rc.2", "1.10.0-rc.1", "1.10.0-beta", "1.2.0"}, ""},
      {"limit 3", {"1.0.0", "3.0.0", "2.0.0", "4.0.0", "0.1.0"}, R"({"limit":3})",
       {"4.0.0", "3.0.0", "2.0.0"}, ""},
      {"limit 0", {"1", "2"}, R"({"limit":0})", {}, ""},
      {"limit larger than the list", {"1", "2"}, R"({"limit":9})", {"2", "1"}, ""},
      // A number ranks above a text in the core: 0.9 above v1.0.0.
      {"exclude is exact", {"1.0.0", "v1.0.0", "0.9"}, R"({"exclude":["1.0.0"]})",
       {"0.9", "v1.0.0"}, ""},
      {"pattern searches anywhere", {"1.0.0", "2.0.0-rc.1", "2.0.0", "10.0"},
       R"({"pattern":"^[0-9.]+$"})", {"10.0", "2.0.0", "1.0.0"}, ""},
      {"pattern unanchored", {"a1", "b2", "c3"}, R"({"pattern":"[12]","sort":"string"})",
       {"b2", "a1"}, ""},
      {"pattern before exclude before limit", {"1.0", "1.1", "1.2", "2.0"},
       R"({"pattern":"^1\\.","exclude":["1.2"],"limit":1})", {"1.1"}, ""},
      {"numeric", {"release-9", "release-10", "1.2", "1.2.0"}, R"({"sort":"numeric"})",
       {"release-10", "release-9", "1.2.0", "1.2"}, ""},
      {"string", {"9", "10", "1"}, R"({"sort":"string"})", {"9", "10", "1"}, ""},
      {"equal versions keep their order", {"1.0", "1.0"}, R"({"sort":"numeric"})", {"1.0", "1.0"}, ""},
      {"unknown sort", {"1"}, R"({"sort":"Semver"})", {},
       "invalid version filter sort \"Semver\"; expected semver, numeric, or string"},
      {"sort checked before the pattern", {"1"}, R"({"sort":"x\n","pattern":"("})", {},
       "invalid version filter sort \"x\\n\"; expected semver, numeric, or string"},
      {"bad pattern", {"1"}, R"({"pattern":"(a"})", {},
       "invalid version filter pattern: missing ): (a"},
      {"backreference", {"1"}, R"j({"pattern":"(a)\\1"})j", {},
       "invalid version filter pattern: invalid escape sequence: \\1"},
      {"lookahead", {"1"}, R"j({"pattern":"a(?=b)"})j", {},
       "invalid version filter pattern: invalid perl operator: (?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = apply_version_filter(c.versions, filter_from(c.filter));
    // Success is told by the empty message, not by the result, because limit 0 succeeds with an
    // empty list.
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_EQ(result.error().kind(), AppErrorKind::InvalidInput);
    }
  }
}

TEST(VersionCompare, Modes) {
  using enum VersionSort;
  // Semver mode splits at dots, while Numeric compares runs of digits by value inside any text,
  // even runs too long for 64 bits. String compares bytes, so "9" ranks above "10".
  const struct {
    std::string lower;
    std::string higher;
    VersionSort mode;
  } cases[] = {
      {"2.0.0-1", "2.0.0-alpha", Semver},   // a number below a text in a pre-release
      {"1.0.x", "1.0.5", Semver},           // a text below a number in the core
      {"v10.0", "v2.0", Semver},            // texts compare as bytes
      {"1.0.0-rc.1", "1.0.0", Semver},
      {"1.0.0-rc", "1.0.0-rc.1", Semver},   // more pre-release identifiers rank higher
      {"1.0", "1.0.0", Semver},             // tie on the core, then the whole texts
      {"1.0.0+a", "1.0.0+b", Semver},
      {"1.2", "1.10", Semver},
      {"1..2", "1.0.3", Semver},            // the empty identifier is a text
      {"18446744073709551616", "1", Semver},  // too large for a number: a text
      {"release-9", "release-10", Numeric},
      {"1.2", "1.2.0", Numeric},
      {"v1", "v99999999999999999999999", Numeric},
      {"a1", "b1", Numeric},
      {"10", "9", String},
      {"1", "10", String},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower + " < " + c.higher);
    // The lower version compares as greater because the order is descending: an ascending sort
    // with this comparison lists the highest version first.
    EXPECT_EQ(compare_versions(c.lower, c.higher, c.mode), std::strong_ordering::greater);
    // Swapping the arguments must flip the answer, and a version must equal itself, or sorting
    // with the comparison would be undefined.
    EXPECT_EQ(compare_versions(c.higher, c.lower, c.mode), std::strong_ordering::less);
    EXPECT_EQ(compare_versions(c.lower, c.lower, c.mode), std::strong_ordering::equal);
  }
  EXPECT_EQ(compare_version_strings("1.0.x", "1.0.5"), std::strong_ordering::greater);
}

TEST(VersionCompare, Identifiers) {
  using Id = VersionIdentifier;
  EXPECT_EQ(version_identifier("42"), Id(std::uint64_t{42}));
  EXPECT_EQ(version_identifier("+7"), Id(std::uint64_t{7}));
  EXPECT_EQ(version_identifier("007"), Id(std::uint64_t{7}));
  EXPECT_EQ(version_identifier("18446744073709551615"), Id(std::uint64_t{18446744073709551615u}));
  // One leading plus is accepted, but a minus, a second plus, a stray letter, a value of 2^64 or a
  // digit outside ASCII leaves the identifier a text, kept unchanged.
  for (const char* text : {"", "+", "-5", "007x", "++1", "18446744073709551616", "\xd9\xa1"}) {
    EXPECT_EQ(version_identifier(text), Id(std::string(text))) << text;
  }
  // Build metadata after the plus is dropped, and the empty piece between the two dots is kept as
  // an identifier.
  EXPECT_EQ(parse_version("1..2-rc.1+build.5"),
            (ParsedVersion{{Id(1u), Id(""), Id(2u)}, std::vector{Id("rc"), Id(1u)}}));
  // A trailing hyphen gives a pre-release holding one empty identifier, which differs from having
  // no pre-release.
  EXPECT_EQ(parse_version("v1.2-"), (ParsedVersion{{Id("v1"), Id(2u)}, std::vector{Id("")}}));
  // The plus is cut off first, so a hyphen behind it does not start a pre-release.
  EXPECT_EQ(parse_version("1.0+x-y"), (ParsedVersion{{Id(1u), Id(0u)}, std::nullopt}));
}

TEST(VersionCompare, SourceHelpers) {
  // Lines are trimmed before the check for "#", so an indented comment is skipped too, and the CR
  // of a CR LF ending goes with the other white space.
  EXPECT_EQ(parse_version_list("1.0\n\n   # old\n2.0\r\n  3.0  \n#x\n"), (Versions{"1.0", "2.0", "3.0"}));
  EXPECT_EQ(parse_version_list(""), Versions{});

  GithubRepository cli{"acme", "cli"};
  for (const char* url : {"https://github.com/acme/cli", "https://github.com/acme/cli/",
                          "https://github.com/acme/cli/releases", "http://github.com/acme/cli//"}) {
    auto parsed = parse_github_releases_url(url);
    ASSERT_TRUE(parsed) << url << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, cli);
  }
  // The host has to match as a whole, not as a prefix, and empty path segments do not count as an
  // owner or a repository.
  const struct {
    std::string url;
    std::string message;
  } failures[] = {
      {"https://github.com/acme", "missing GitHub repo in \"https://github.com/acme\""},
      {"https://github.com/acme//", "missing GitHub repo in \"https://github.com/acme//\""},
      {"https://github.com//cli", "missing GitHub owner in \"https://github.com//cli\""},
      {"https://gitlab.com/acme/cli", "unsupported GitHub releases URL \"https://gitlab.com/acme/cli\""},
      {"https://github.com.evil/acme/cli",
       "unsupported GitHub releases URL \"https://github.com.evil/acme/cli\""},
      {"ftp://github.com/a/b", "unsupported GitHub releases URL \"ftp://github.com/a/b\""},
  };
  for (const auto& f : failures) {
    auto parsed = parse_github_releases_url(f.url);
    ASSERT_FALSE(parsed) << f.url;
    EXPECT_EQ(parsed.error().message(), f.message);
  }
  // A host given as second argument is accepted in place of the default github.com.
  auto mirrored = parse_github_releases_url("https://git.example/acme/cli", "git.example");
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(*mirrored, cli);

  EXPECT_EQ(strip_version_prefix("v1.2.3"), "1.2.3");
  EXPECT_EQ(strip_version_prefix("v"), "");
  // Only a lower-case "v" is stripped.
  EXPECT_EQ(strip_version_prefix("V1"), "V1");
  EXPECT_EQ(last_path_segment("refs/tags/v1.2"), "v1.2");
  EXPECT_EQ(last_path_segment("a/b/"), "b");
  EXPECT_EQ(last_path_segment("plain"), "plain");
  // One trailing slash is ignored, as in "a/b/"; if the last segment is still empty after that,
  // the input comes back whole.
  EXPECT_EQ(last_path_segment("a//"), "a//");
  // Without a value the size is 100, and given values are clamped to the range 1 to 100.
  EXPECT_EQ(page_size(std::nullopt), 100u);
  EXPECT_EQ(page_size(0), 1u);
  EXPECT_EQ(page_size(30), 30u);
  EXPECT_EQ(page_size(1000), 100u);

  try {
    try {
      throw std::runtime_error("connection reset");
    } catch (...) {
      // Has to run inside the handler, since it captures the exception being handled as the nested
      // one.
      std::throw_with_nested(std::runtime_error("fetch releases"));
    }
  } catch (const std::exception& e) {
    // The outermost message comes first, then its cause.
    EXPECT_EQ(error_chain_text(e), "fetch releases: connection reset");
  }
}

}  // namespace
}  // namespace qel::app
