/*
 * Pins down how an app configuration is decoded from JSON: the object and array forms, empty
 * members, endpoint order, exact error texts with their positions, and the nesting limit. Most
 * tests hand text to parse_app_config and compare the result with expected values or another
 * decoded config, while refusals go through error_of, which reduces an outcome to its message. The
 * last test decodes from an already parsed JSON value instead, where errors carry no line or
 * column.
 */
#include "app/model/app_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rt/json/parse.h"
#include "tests/app/model/decode_util.h"

namespace qel::app {
namespace {

using testing::without_position;

// Success gives an empty string, so comparing with "" asserts that the document was accepted.
std::string error_of(std::string_view doc) {
  auto config = parse_app_config(doc);
  return config ? std::string() : config.error().message();
}

// Keeps the container's own iteration order and does not sort, because that order is what the
// endpoint test checks.
std::vector<std::string> endpoint_names(const AppConfig& config) {
  std::vector<std::string> names;
  for (const auto& [name, endpoint] : config.endpoints) names.push_back(name);
  return names;
}

TEST(AppConfig, DecodesEveryMember) {
  auto config = parse_app_config(R"({
    "params": {"required": ["port"], "properties": {"port": {"type": "integer"}}},
    "endpoints": {"web": {"port": 8080, "protocol": "http", "probe": {"http": "/health"}}},
    "versions": {"source": "github", "url": "https://example.com/o/r"},
    "default_version": "1.2.3",
    "install": {"command": "setup.ps1", "timeout": "10m"},
    "start": {"command": ["server", "--port", "$PORT"]},
    "drain": {"command": "drain"},
    "stop": {"signal": "SIGTERM", "timeout": "30s"},
    "finish": ["finish"],
    "uninstall": {"command": "remove"}
  })");
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_TRUE(config->params);
  EXPECT_EQ(config->params->required, std::vector<std::string>{"port"});
  ASSERT_NE(config->params->find("port"), nullptr);
  EXPECT_EQ(config->params->find("port")->type, "integer");
  // Looking up an undeclared parameter gives null, so callers must test the pointer before using
  // it.
  EXPECT_EQ(config->params->find("other"), nullptr);
  ASSERT_EQ(config->endpoints.count("web"), 1u);
  EXPECT_EQ(config->endpoints.at("web").port, 8080);
  EXPECT_EQ(config->endpoints.at("web").protocol, EndpointProtocol::http);
  ASSERT_TRUE(config->versions);
  EXPECT_EQ(config->versions->url, "https://example.com/o/r");
  EXPECT_EQ(config->default_version, "1.2.3");
  // A command written as a string decodes to the shell form, and the timeout stays the text "10m"
  // rather than becoming a duration.
  EXPECT_EQ(config->install, (CommandPhase{CommandValue::shell("setup.ps1"), "10m"}));
  ASSERT_TRUE(config->start);
  // A list under "command" decodes to the argv form. $PORT is kept literally, as decoding expands
  // nothing.
  EXPECT_EQ(config->start->command, CommandValue::argv({"server", "--port", "$PORT"}));
  EXPECT_EQ(config->drain, (CommandPhase{CommandValue::shell("drain"), {}}));
  EXPECT_EQ(config->stop, (StopPhase{"SIGTERM", "30s"}));
  // Here the list is the phase itself in array form, not an argv: its first element fills the
  // command, giving shell("finish") with no timeout. An argv would need a list nested under
  // "command".
  EXPECT_EQ(config->finish, (CommandPhase{CommandValue::shell("finish"), {}}));
  EXPECT_EQ(config->uninstall, (CommandPhase{CommandValue::shell("remove"), {}}));

  // The array form takes the members in declaration order.
  auto array = parse_app_config(
      R"([{"required": ["port"], "properties": {"port": {"type": "integer"}}},
          {"web": {"port": 8080, "protocol": "http", "probe": {"http": "/health"}}},
          {"source": "github", "url": "https://example.com/o/r"}, "1.2.3",
          {"command": "setup.ps1", "timeout": "10m"},
          {"command": ["server", "--port", "$PORT"]}, {"command": "drain"},
          {"signal": "SIGTERM", "timeout": "30s"}, ["finish"], {"command": "remove"}])");
  ASSERT_TRUE(array) << array.error().message();
  // Comparing whole configs means that a member decoded differently by position than by name fails
  // here, even if it has no check of its own above.
  EXPECT_EQ(*array, *config);
}

TEST(AppConfig, NullAndAbsentMembersAreEmpty) {
  // Each document must equal a default config. The last shows that keys match exactly, including
  // case and spaces: "Install" and "params " are unknown, so their values 5 and true raise no type
  // error.
  const std::string empties[] = {
      "{}",
      "[]",
      " \t\r\n{}\n\n ",
      R"({"params": null, "endpoints": null, "versions": null, "default_version": null,
          "install": null, "start": null, "drain": null, "stop": null, "finish": null,
          "uninstall": null})",
      "[null, null, null, null, null, null, null, null, null, null]",
      R"({"x": [1, {"y": null}], "Install": 5, "": {}, "params ": true})",
  };
  for (const auto& doc : empties) {
    SCOPED_TRACE(doc);
    auto config = parse_app_config(doc);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(*config, AppConfig{});
  }
  // An unknown key is skipped whatever well-formed value it holds.
  auto with = parse_app_config(R"({"a": {"b": [[], {}, null, "\u00e9"]}, "install": ["x"]})");
  auto without = parse_app_config(R"({"install": ["x"]})");
  ASSERT_TRUE(with && without);
  EXPECT_EQ(*with, *without);
}

// Names sort by their bytes: the empty name first, then "B" (0x42), "a" (0x61), "b" (0x62) and the
// UTF-8 bytes C3 A9. A repeated endpoint name replaces the earlier entry, so "a" ends with port 9
// and not 1, whereas a repeated config member is an error.
TEST(AppConfig, EndpointsAreOrderedByNameAndTheLaterOfTwoWins) {
  auto config = parse_app_config(
      R"({"endpoints": {"b": [2], "a": [1], "B": [3], "": [4], "\u00e9": [5], "a": {"port": 9}}})");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(endpoint_names(*config), (std::vector<std::string>{"", "B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(config->endpoints.at("a").port, 9);
}

// Messages are compared in full, so a change in wording or reported position fails here. Lines and
// columns count from 1 in these cases, and a duplicate field is reported at the closing quote of
// the second key: in the one-line install case that key spans columns 17 to 25, hence column 25. A
// first value of null still counts as a occurrence.
TEST(AppConfig, RefusesMalformedDocuments) {
  // Some positions show when a problem is noticed. An eleventh array element is refused where it
  // starts, at 2 + 10 * 6 = 62, and a missing port is noticed only at the endpoint's closing
  // brace. The mismatched bracket under "x" shows that skipped values must still be well formed.
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {"{\n  \"install\": null,\n  \"install\": null\n}",
       "duplicate field `install` at line 3 column 11"},
      {R"({"install": {}, "install": {}})", "duplicate field `install` at line 1 column 25"},
      {R"({"endpoints": {}, "endpoints": null})",
       "duplicate field `endpoints` at line 1 column 29"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"("app")", "invalid type: string \"app\", expected struct AppConfig at line 1 column 5"},
      {"null", "invalid type: null, expected struct AppConfig at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct AppConfig at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {R"({"install": null,})", "trailing comma at line 1 column 18"},
      {"[null, null, null, null, null, null, null, null, null, null, null]",
       "trailing characters at line 1 column 62"},
      {"[null,]", "trailing comma at line 1 column 7"},
      {R"({"drain": {"command": 1}})",
       "data did not match any variant of untagged enum CommandValue at line 1 column 24"},
      {R"({"uninstall": {"timeout": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"default_version": 1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 23"},
      {R"({"endpoints": {"web": {"protocol": "http"}}})",
       "missing field `port` at line 1 column 42"},
      {R"({"endpoints": []})", "invalid type: sequence, expected a map at line 1 column 14"},
      {R"({"params": 5})",
       "invalid type: integer `5`, expected struct ParamSchema at line 1 column 12"},
      {R"({"versions": "v"})",
       "invalid type: string \"v\", expected struct VersionDiscovery at line 1 column 16"},
      {R"({"install": {"command": "x"})", "EOF while parsing an object at line 1 column 28"},
      {R"({"x": [1, 2}, "install": null})", "expected `,` or `]` at line 1 column 12"},
      {R"({install: null})", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(error_of(c.doc), c.error);
  }
}

// Decoded values nest at most 127 levels; what is skipped under an unknown key is not
// counted at all.
TEST(AppConfig, NestingCountsDecodedValuesOnly) {
  // The outer object is one level, so 127 levels means 126 nested arrays under the unknown key.
  auto under_unknown = [](int levels) {  // the whole document's depth
    const auto inner = static_cast<std::size_t>(levels - 1);
    return R"({"unknown": )" + std::string(inner, '[') + std::string(inner, ']') + "}";
  };
  EXPECT_EQ(error_of(under_unknown(127)), "");
  EXPECT_EQ(error_of(under_unknown(128)), "");
  // Far beyond the decoded limit, to show that skipped nesting is not merely granted a slightly
  // larger allowance.
  EXPECT_EQ(error_of(under_unknown(20000)), "");

  // The configuration, "params", "properties" and "p" are four levels; "enum" opens the fifth.
  auto in_enum = [](int levels) {
    // Four levels are already open around the arrays, so 127 leaves 123 of them and is accepted,
    // while 128 leaves 124 and is refused.
    const auto inner = static_cast<std::size_t>(levels - 4);
    return R"({"params": {"properties": {"p": {"enum": )" + std::string(inner, '[') +
           std::string(inner, ']') + "}}}}";
  };
  EXPECT_EQ(error_of(in_enum(127)), "");
  EXPECT_EQ(without_position(error_of(in_enum(128))), "recursion limit exceeded");
}

TEST(AppConfig, DecodesAsAValueInsideOtherDocuments) {
  // Both short forms work on this path too: [80] fills the endpoint's port, and ["run"] is a start
  // phase whose command is the string "run", hence shell rather than argv.
  auto config = json::from_value<AppConfig>(
      nlohmann::json::parse(R"({"endpoints": {"web": [80]}, "start": ["run"]})"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->endpoints.at("web").port, 80);
  EXPECT_EQ(config->start->command, CommandValue::shell("run"));
  // An endpoint in array form may stop early, as [80] does, but an empty one lacks the required
  // port and is refused by its length.
  auto bad = json::from_value<AppConfig>(nlohmann::json::parse(R"({"endpoints": {"web": []}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid length 0, expected struct AppEndpoint with 4 elements");
}

}  // namespace
}  // namespace qel::app
