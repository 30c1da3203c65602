/*
 * Decodes the version discovery settings with their nested filter, and checks defaults, both
 * spellings of the records and the exact text and position of errors. Decoding tests only the JSON
 * types: a pattern or a sort order is stored as given, whether or not it could be used later. Most
 * texts are decoded on their own, and a few go through parse_app_config to tell absent settings
 * from empty ones.
 */
#include "app/model/version_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/model/app_config.h"
#include "tests/app/model/decode_util.h"

namespace qel::app {
namespace {

using testing::ErrorCase;
using testing::expect_decodes;
using testing::expect_errors;

TEST(VersionSettings, ReadsMembersAndDefaults) {
  // Positions are source, url, list and filter, and inside the filter prerelease, pattern,
  // exclude, limit and sort. The pattern "(" is no valid regular expression and still decodes, and
  // "SemVer" keeps its capitals. The limit reaches up to the largest 64-bit value.
  const testing::DecodeCase<VersionDiscovery> cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"({"filter": {}})", {}},
      {R"({"list": null, "filter": {"prerelease": null, "pattern": null, "exclude": null,
           "limit": null, "sort": null}})",
       {}},
      {R"({"source": "github", "url": "https://example.com/o/r", "list": ["1", "2", "1"],
           "filter": {"prerelease": false, "pattern": "^v1", "exclude": ["1.0.0"],
                      "limit": 18446744073709551615, "sort": "SemVer"}, "page": 3})",
       {"github",
        "https://example.com/o/r",
        {"1", "2", "1"},
        {false, "^v1", {"1.0.0"}, UINT64_MAX, "SemVer"}}},
      {R"(["s", "u", ["a"], [true, "p", [], 0, "string"]])",
       {"s", "u", {"a"}, {true, "p", {}, 0, "string"}}},
      {R"({"filter": [null, "(", null, 2]})", {"", "", {}, {{}, "(", {}, 2, {}}}},
  };
  expect_decodes(cases);
  // An empty object means that settings are present with their defaults, whereas null below means
  // there are none.
  auto config = parse_app_config(R"({"versions": {}})");
  ASSERT_TRUE(config && config->versions);
  EXPECT_EQ(*config->versions, VersionDiscovery{});
  auto none = parse_app_config(R"({"versions": null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->versions);
}

TEST(VersionSettings, RefusesMalformedSettings) {
  // The filter itself must not be null, although its members may be. A limit of
  // 18446744073709551616 is one more than 64 bits hold, so the number is read as floating point
  // and refused as that type, not as out of range.
  const ErrorCase cases[] = {
      {R"({"filter": null})",
       "invalid type: null, expected struct VersionFilter at line 1 column 15"},
      {R"({"source": null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"url": 1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"list": [1]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"list": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {R"({"filter": {"prerelease": 1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 27"},
      {R"({"filter": {"limit": -1}})",
       "invalid value: integer `-1`, expected usize at line 1 column 23"},
      {R"({"filter": {"limit": 2.5}})",
       "invalid type: floating point `2.5`, expected usize at line 1 column 24"},
      {R"({"filter": {"limit": 18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 41"},
      {R"({"filter": {"limit": "5"}})",
       "invalid type: string \"5\", expected usize at line 1 column 24"},
      {R"({"filter": {"sort": "semver", "sort": "string"}})",
       "duplicate field `sort` at line 1 column 36"},
      {R"({"filter": {"exclude": [null]}})",
       "invalid type: null, expected a string at line 1 column 28"},
      {R"({"filter": [null, null, null, null, null, null]})",
       "trailing characters at line 1 column 43"},
      {R"(["s", "u", [], {}, 5])", "trailing characters at line 1 column 20"},
      {R"({"filter": 5})",
       "invalid type: integer `5`, expected struct VersionFilter at line 1 column 12"},
      {"true", "invalid type: boolean `true`, expected struct VersionDiscovery at line 1 column 4"},
  };
  expect_errors<VersionDiscovery>(cases);
}

}  // namespace
}  // namespace qel::app
