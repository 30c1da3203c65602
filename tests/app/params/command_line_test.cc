/*
 * Checks how validate_app_params turns command-line arguments into typed values under a schema,
 * and what it says when it refuses them. The tables give each case a schema, arguments and either
 * the values as text or an error message, and AppParams::run carries them out against a temporary
 * directory holding the files that @file arguments name. A further test compares the complete
 * records, including the fields the text form leaves out. The last one covers the small helpers
 * for flag names, booleans and secret references.
 */
#include "app/params/command_line.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/model/app_config.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Texts = std::map<std::string, std::string>;

// The schema goes through parse_app_config and not the validator, so tests can use properties that
// validate_app_config refuses, such as data_dir without a type or a lifetime keyword.
std::optional<ParamSchema> schema_of(const std::string& properties, const std::string& required = "[]") {
  auto config = parse_app_config(R"({"params":{"type":"object","properties":)" + properties +
                                 R"(,"required":)" + required + "}}");
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(config) << config.error().message();
  return config->params;
}

const std::string kBasic = R"({"verbose":{"type":"boolean"},"name":{"type":"string"},"data_dir":{}})";
// The enum of pick mixes 1 and 2.0 to show that spelling matters for integers. token has a type,
// an enum and the sensitive mark, so it shows which check wins, while key is sensitive through its
// tls.key source alone.
const std::string kTyped =
    R"({"count":{"type":"integer"},"ratio":{"type":"number"},"pick":{"type":"integer","enum":[1,2.0]},)"
    R"("level":{"enum":["low","high"]},"flag":{"type":"boolean","enum":[true]},)"
    R"("scale":{"type":"number","enum":[0.5,2]},"odd":{"type":"list"},)"
    R"("token":{"type":"integer","sensitive":true,"enum":[1]},)"
    R"("key":{"type":"string","x-source":{"kind":"tls.key"}}})";

struct Case {
  std::string name;
  // An empty string means no schema at all, while "{}" is a schema without properties. The two
  // give different messages for an unexpected flag.
  std::string properties;
  std::string required;
  Args args;
  Texts texts;          // the values as text, when it passes
  std::string message;  // else the message
};

class AppParams : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "secret.txt") << "s3cret\n";
    // The byte E9 is é in Latin-1, but in UTF-8 it opens a longer sequence that never follows, so
    // the file is not valid UTF-8.
    std::ofstream(dir_ / "latin1.txt") << "caf\xe9";
  }
  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    auto schema = c.properties.empty() ? std::nullopt : schema_of(c.properties, c.required);
    // The directory is the base for relative @file paths: @secret.txt is expected back as
    // @$DIR/secret.txt.
    auto result = validate_app_params(schema, c.args, dir_.path());
    if (!c.message.empty()) {
      ASSERT_FALSE(result);
      std::string message = c.message;
      // The temporary path is known only at run time, so the tables write $DIR, and its first
      // occurrence, four characters long, is replaced here.
      if (auto at = message.find("$DIR"); at != std::string::npos) message.replace(at, 4, dir_.path().string());
      EXPECT_EQ(result.error().message(), message);
      return;
    }
    ASSERT_TRUE(result) << result.error().message();
    std::string base = dir_.path().string();
    Texts expected;
    // The pair is taken by copy because the case is const and value is edited below.
    for (auto [key, value] : c.texts) {
      if (auto at = value.find("$DIR"); at != std::string::npos) value.replace(at, 4, base);
      expected.emplace(key, value);
    }
    // Both sides are whole maps, so a surplus value fails as well as a missing one, and the order
    // of arguments plays no part.
    EXPECT_EQ(param_values_as_text(*result), expected);
  }
  test::TempDir dir_;
};

TEST_F(AppParams, FlagsAndValues) {
  // A boolean flag stands alone if it is last or the next argument starts with "--"; anything else
  // is taken as its value, so "-x" after --verbose is a bad boolean and not a flag. Inline values
  // split at the first "=", which turns --name=a=b into a=b. Dashes and underscores name the same
  // parameter, so --data-dir followed by --data_dir is a duplicate, reported as typed the second
  // time. The list of valid params is in name order and written with dashes.
  const Case cases[] = {
      {"no schema, no arguments", "", "", {}, {}, ""},
      {"no schema", "", "", {"--x"}, {}, "app does not accept parameters; valid params: none"},
      {"boolean alone and a string", kBasic, "[]", {"--verbose", "--name", "x"},
       {{"verbose", "true"}, {"name", "x"}}, ""},
      {"boolean last", kBasic, "[]", {"--name=x", "--verbose"}, {{"verbose", "true"}, {"name", "x"}}, ""},
      {"boolean inline", kBasic, "[]", {"--verbose=false"}, {{"verbose", "false"}}, ""},
      {"boolean with a value", kBasic, "[]", {"--verbose", "yes"}, {}, "app param --verbose must be boolean"},
      {"boolean takes a single dash", kBasic, "[]", {"--verbose", "-x"}, {}, "app param --verbose must be boolean"},
      {"string at the end", kBasic, "[]", {"--name"}, {}, "app param --name requires a value"},
      {"string before a flag", kBasic, "[]", {"--name", "--verbose"}, {}, "app param --name requires a value"},
      {"empty inline value", kBasic, "[]", {"--name="}, {{"name", ""}}, ""},
      {"inline value with equals", kBasic, "[]", {"--name=a=b"}, {{"name", "a=b"}}, ""},
      {"a lone dash is a value", kBasic, "[]", {"--name", "-"}, {{"name", "-"}}, ""},
      {"dashes name underscores", kBasic, "[]", {"--data-dir", "/tmp"}, {{"data_dir", "/tmp"}}, ""},
      {"underscore typed", kBasic, "[]", {"--data_dir", "/tmp"}, {{"data_dir", "/tmp"}}, ""},
      {"unknown", kBasic, "[]", {"--colour", "red"}, {},
       "unknown app param --colour; valid params: --data-dir, --name, --verbose"},
      {"unknown, no properties", "{}", "[]", {"--x"}, {}, "unknown app param --x; valid params: none"},
      {"not a flag", kBasic, "[]", {"name\t\"x\""}, {}, "app param \"name\\t\\\"x\\\"\" must be a --flag"},
      {"single dash", kBasic, "[]", {"-v"}, {}, "app param \"-v\" must be a --flag"},
      {"value where a flag is expected", kBasic, "[]", {"--verbose=true", "x"}, {},
       "app param \"x\" must be a --flag"},
      {"empty flag", kBasic, "[]", {"--"}, {}, "app param flag cannot be empty"},
      {"empty flag with a value", kBasic, "[]", {"--=x"}, {}, "app param flag cannot be empty"},
      {"duplicate typed two ways", kBasic, "[]", {"--data-dir=a", "--data_dir=b"}, {},
       "duplicate app param --data_dir"},
      {"required given twice", kBasic, R"(["name"])", {"--name=a", "--name=b"}, {},
       "duplicate app param --name"},
      {"first missing required", kBasic, R"(["data_dir","name"])", {"--verbose"}, {},
       "missing required app param --data-dir"},
      {"required given", kBasic, R"(["name"])", {"--name", "n"}, {{"name", "n"}}, ""},
  };
  for (const Case& c : cases) run(c);
}

// Integers take one optional sign and must fit 64 signed bits: -9223372036854775808 passes,
// 9223372036854775808 does not. Numbers need a digit but may start or end with the point. 1e999 is
// refused as too large, whereas 1e-999, too small for a double, passes.
TEST_F(AppParams, TypesEnumsAndSecrets) {
  // Enums compare by value, yet the text stays as typed: +1 matches 1 and comes back as +1. An
  // integer 2 does not match 2.0, while the number 2.0 does match 2. For sensitive parameters the
  // clear-text rule comes first: --token=1 fits type and enum but is refused. A secret reference
  // or a file is accepted without either check.
  const Case cases[] = {
      {"integer +5", kTyped, "[]", {"--count=+5"}, {{"count", "+5"}}, ""},
      {"integer -5", kTyped, "[]", {"--count", "-5"}, {{"count", "-5"}}, ""},
      {"integer min", kTyped, "[]", {"--count=-9223372036854775808"}, {{"count", "-9223372036854775808"}}, ""},
      {"integer 5.0", kTyped, "[]", {"--count=5.0"}, {}, "app param --count must be integer"},
      {"integer -", kTyped, "[]", {"--count=-"}, {}, "app param --count must be integer"},
      {"integer empty", kTyped, "[]", {"--count="}, {}, "app param --count must be integer"},
      {"integer too large", kTyped, "[]", {"--count=9223372036854775808"}, {}, "app param --count must be integer"},
      {"integer +-1", kTyped, "[]", {"--count=+-1"}, {}, "app param --count must be integer"},
      {"number 1e3", kTyped, "[]", {"--ratio=1e3"}, {{"ratio", "1e3"}}, ""},
      {"number -0.5", kTyped, "[]", {"--ratio=-0.5"}, {{"ratio", "-0.5"}}, ""},
      {"number 5.", kTyped, "[]", {"--ratio=5."}, {{"ratio", "5."}}, ""},
      {"number .5", kTyped, "[]", {"--ratio=.5"}, {{"ratio", ".5"}}, ""},
      {"number 1e-999", kTyped, "[]", {"--ratio=1e-999"}, {{"ratio", "1e-999"}}, ""},
      {"number +1E+2", kTyped, "[]", {"--ratio=+1E+2"}, {{"ratio", "+1E+2"}}, ""},
      {"number .", kTyped, "[]", {"--ratio=."}, {}, "app param --ratio must be number"},
      {"number inf", kTyped, "[]", {"--ratio=inf"}, {}, "app param --ratio must be number"},
      {"number NaN", kTyped, "[]", {"--ratio=NaN"}, {}, "app param --ratio must be number"},
      {"number hex", kTyped, "[]", {"--ratio=0x10"}, {}, "app param --ratio must be number"},
      {"number 1e999", kTyped, "[]", {"--ratio=1e999"}, {}, "app param --ratio must be number"},
      {"number 1e", kTyped, "[]", {"--ratio=1e"}, {}, "app param --ratio must be number"},
      {"integer enum 1", kTyped, "[]", {"--pick=1"}, {{"pick", "1"}}, ""},
      {"integer enum +1", kTyped, "[]", {"--pick=+1"}, {{"pick", "+1"}}, ""},
      {"integer enum 2.0 never matches", kTyped, "[]", {"--pick=2"}, {}, "app param --pick must be one of 1, 2.0"},
      {"string enum", kTyped, "[]", {"--level=high"}, {{"level", "high"}}, ""},
      {"string enum miss", kTyped, "[]", {"--level=High"}, {}, "app param --level must be one of \"low\", \"high\""},
      {"boolean enum", kTyped, "[]", {"--flag"}, {{"flag", "true"}}, ""},
      {"boolean enum miss", kTyped, "[]", {"--flag=false"}, {}, "app param --flag must be one of true"},
      {"number enum", kTyped, "[]", {"--scale=2.0"}, {{"scale", "2.0"}}, ""},
      {"number enum near", kTyped, "[]", {"--scale=0.5000001"}, {}, "app param --scale must be one of 0.5, 2"},
      {"unsupported type", kTyped, "[]", {"--odd=x"}, {}, "app param --odd has unsupported type \"list\""},
      {"sensitive secret reference", kTyped, "[]", {"--token", "vault://kv/db#pw"},
       {{"token", "vault://kv/db#pw"}}, ""},
      {"sensitive sec:", kTyped, "[]", {"--token=sec:"}, {{"token", "sec:"}}, ""},
      {"sensitive in clear", kTyped, "[]", {"--token=1"}, {},
       "sensitive app param --token must use @file or a secret URI"},
      {"sensitive file skips type and enum", kTyped, "[]", {"--token=@secret.txt"},
       {{"token", "@$DIR/secret.txt"}}, ""},
      {"tls.key source", kTyped, "[]", {"--key=clear"}, {}, "sensitive app param --key must use @file or a secret URI"},
      {"file missing", kTyped, "[]", {"--level=@none"}, {}, "read $DIR/none: No such file or directory (os error 2)"},
      {"file not UTF-8", kTyped, "[]", {"--level=@latin1.txt"}, {},
       "read $DIR/latin1.txt: stream did not contain valid UTF-8"},
      {"empty file path", kTyped, "[]", {"--level", "@"}, {}, "app param --level has an empty @file path"},
  };
  // The cases share one fixture directory, which is filled once before the loop.
  for (const Case& c : cases) run(c);
}

TEST_F(AppParams, DeliveryRecords) {
  // Each property brings out a different source for the record's fields: a sensitive mark, a media
  // type, two kinds of x-source, a declared lifetime, and two plain types as contrast.
  auto schema = schema_of(
      R"({"db_password":{"type":"string","sensitive":true},"cert":{"contentMediaType":"text/plain"},)"
      R"("peers":{"x-source":{"kind":"peers.all"}},"key":{"x-source":{"kind":"tls.key"}},)"
      R"("mode":{"type":"string","lifetime":"startup"},"port":{"type":"integer"},"on":{"type":"boolean"}})");
  // Flags use dashes while the records are keyed by the property name, so --db-password must land
  // under db_password. --on comes last and has no value, so it is true.
  Args args = {"--db-password", "op://vault/db", "--cert", "@secret.txt", "--peers", "a",
               "--key",         "sec:leaf",      "--mode", "m",           "--port",  "80", "--on"};
  auto result = validate_app_params(schema, args, dir_.path());
  ASSERT_TRUE(result) << result.error().message();
  // The file value holds the resolved path and the content with its trailing newline, and the
  // number stays as the text 80. db_password and key come out as startup without declaring a
  // lifetime, mode because its schema says so. The plain text of peers shows that the flag before
  // the lifetime can be true for a value that is no secret.
  const ParamEntries expected = {
      {"cert", {"cert", {ParamValue::File{dir_ / "secret.txt", "s3cret\n"}}, true, ParamLifetime::runtime}},
      {"db_password", {"db_password", ParamValue::secret_ref("op://vault/db"), true, ParamLifetime::startup}},
      {"key", {"key", ParamValue::secret_ref("sec:leaf"), true, ParamLifetime::startup}},
      {"mode", {"mode", ParamValue::text("m"), false, ParamLifetime::startup}},
      {"on", {"on", {ParamValue::Bool{true}}, false, ParamLifetime::runtime}},
      {"peers", {"peers", ParamValue::text("a"), true, ParamLifetime::runtime}},
      {"port", {"port", {ParamValue::Number{"80"}}, false, ParamLifetime::runtime}},
  };
  EXPECT_EQ(*result, expected);
}

TEST(AppParamsHelpers, NamesBooleansAndSecretReferences) {
  EXPECT_EQ(param_flag_name("data_dir"), "--data-dir");
  EXPECT_EQ(parse_bool_text("true"), true);
  EXPECT_EQ(parse_bool_text("false"), false);
  // Only the two exact lower-case words are booleans. Other text gives nullopt, which a caller can
  // tell apart from false.
  for (const char* text : {"True", "1", "yes", ""}) EXPECT_EQ(parse_bool_text(text), std::nullopt) << text;
  // The prefix alone decides, so "sec:" with nothing after it counts.
  for (const char* text : {"vault://a", "bw://a", "op://a", "sec:", "sec:x"}) EXPECT_TRUE(is_secret_reference(text));
  // Prefixes are case-sensitive and must be complete: "vault:/a" lacks the second slash.
  for (const char* text : {"vault:/a", "Sec:x", "https://a", ""}) EXPECT_FALSE(is_secret_reference(text));
}

}  // namespace
}  // namespace qel::app
