/*
 * Checks how the install, start, stop and finish records are decoded from JSON and how timeout
 * texts are turned into seconds. The two steps are separate: decoding keeps a timeout as plain
 * text, and only parse_duration judges it, so a record with a nonsense timeout still decodes.
 * Error cases mostly run through parse_app_config, which places the record inside a configuration,
 * and compare the message with or without its position. Commands get a test of their own because
 * they accept two shapes, a string or an array of strings, and report a mismatch only after the
 * value has been read.
 */
#include "app/model/phases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/model/app_config.h"
#include "app/model/duration.h"
#include "tests/app/model/decode_util.h"

namespace qel::app {
namespace {

using testing::decode_error;
using testing::expect_decodes;
using testing::without_position;

TEST(PhaseRecords, DecodesBothFormsWithTheirDefaults) {
  // A string becomes a shell command and an array an argument list. In the positional form the
  // command comes first and the timeout second. The unknown member "extra" is skipped together
  // with its nested content.
  const testing::DecodeCase<CommandPhase> command_phases[] = {
      {R"({"command": "x", "extra": [1, {"a": null}]})", {CommandValue::shell("x"), {}}},
      {R"(["setup.cmd", "30s"])", {CommandValue::shell("setup.cmd"), "30s"}},
      {"[]", {}},
      {"{}", {}},
      {R"({"command": null, "timeout": null})", {}},
      {R"({"timeout": "5m", "command": ["a", "b c"]})", {CommandValue::argv({"a", "b c"}), "5m"}},
      {R"({"timeout": "no duration"})", {{}, "no duration"}},  // read when the phase runs
  };
  expect_decodes(command_phases);

  // Positions are command, service, restart and gui. In the array row the command is itself an
  // array, and the null leaves service at its default while the later values keep their places.
  const testing::DecodeCase<StartPhase> start_phases[] = {
      {"{}", {}},
      {R"({"command": "run", "service": "svc", "restart": "always", "gui": true})",
       {CommandValue::shell("run"), "svc", "always", true}},
      {R"([["run", "-x"], null, "on-failure", false])",
       {CommandValue::argv({"run", "-x"}), {}, "on-failure", false}},
      {R"({"service": null, "restart": null})", {}},
  };
  expect_decodes(start_phases);

  const testing::DecodeCase<StopPhase> stop_phases[] = {
      {R"({"timeout": "soon"})", {{}, "soon"}},  // never parsed
      {R"(["SIGTERM", "10s"])", {"SIGTERM", "10s"}},
      {R"({"signal": null})", {}},
  };
  expect_decodes(stop_phases);
}

TEST(PhaseRecords, RefusesMalformedRecords) {
  // Each text is a complete configuration, so the columns count from its first brace. A repeated
  // member is reported at the end of its second name, before the value is read: the second
  // "timeout" closes at column 39. A surplus array element is reported at its first character,
  // such as the "x" at column 34.
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"install": {"timeout": "1s", "timeout": "2s"}})",
       "duplicate field `timeout` at line 1 column 39"},
      {R"({"install": ["setup.cmd", "30s", "x"]})", "trailing characters at line 1 column 34"},
      {R"({"install": {"timeout": 30}})",
       "invalid type: integer `30`, expected a string at line 1 column 26"},
      {R"({"start": {"gui": null}})", "invalid type: null, expected a boolean at line 1 column 22"},
      {R"({"start": {"gui": "true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 24"},
      {R"({"start": ["run", null, null, true, 1]})", "trailing characters at line 1 column 37"},
      {R"({"install": 5})",
       "invalid type: integer `5`, expected struct CommandPhase at line 1 column 13"},
      {R"({"start": "run"})",
       "invalid type: string \"run\", expected struct StartPhase at line 1 column 15"},
      {R"({"stop": true})",
       "invalid type: boolean `true`, expected struct StopPhase at line 1 column 13"},
      {R"({"stop": {"signal": 15}})",
       "invalid type: integer `15`, expected a string at line 1 column 22"},
      {R"({"finish": {"command": "a",}})", "trailing comma at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto config = parse_app_config(c.doc);
    // A text that decodes yields "", which differs from each expected message and so fails the
    // check without touching an error that does not exist.
    EXPECT_EQ(config ? std::string() : config.error().message(), c.error);
  }
}

// Syntax errors win over a mismatch of shape. [1, ] could not be a command in any case, since 1 is
// not a string, yet the message is about the trailing comma, because the array is read to its end
// before its elements are judged.
TEST(PhaseRecords, CommandValueIsReadWholeThenJudged) {
  constexpr std::string_view kNoVariant =
      "data did not match any variant of untagged enum CommandValue";
  const struct {
    std::string command;  // the JSON text of the install command
    std::string error;    // the message alone; "" when it decodes
  } cases[] = {
      {R"("x")", ""},
      {R"("")", ""},
      {R"(["a", "b"])", ""},
      {"[]", ""},
      {"5", std::string(kNoVariant)},
      {"true", std::string(kNoVariant)},
      {"[1]", std::string(kNoVariant)},
      {R"(["a", null])", std::string(kNoVariant)},
      {R"([["a"]])", std::string(kNoVariant)},
      {R"({"a": "b"})", std::string(kNoVariant)},
      // A malformed value fails with the reader's own message, before any judging.
      {R"([1, ])", "trailing comma"},
      {R"([1 2])", "expected `,` or `]`"},
      {R"(["a\q"])", "invalid escape"},
      {R"([tru])", "expected ident"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto config = parse_app_config(R"({"install": {"command": )" + c.command + "}}");
    EXPECT_EQ(config ? std::string() : without_position(config.error().message()), c.error);
  }

  // Arguments are taken as they stand: an empty one is kept and "c d" stays a single argument.
  auto argv = decode_document<CommandValue>(R"( ["a", "", "c d"] )");
  ASSERT_TRUE(argv) << argv.error().message();
  EXPECT_EQ(*argv, CommandValue::argv({"a", "", "c d"}));
  // An empty array is a command with no arguments, which is a value of its own and not the same as
  // leaving the command out.
  auto empty = decode_document<CommandValue>("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, CommandValue::argv({}));
  auto shell = decode_document<CommandValue>(R"("")");
  ASSERT_TRUE(shell);
  EXPECT_EQ(*shell, CommandValue::shell(""));

  // The record settles the position where it stops reading: past white space and its brace.
  EXPECT_EQ(decode_error<CommandPhase>(R"({"command": 5 }, )"),
            std::string(kNoVariant) + " at line 1 column 15");
  EXPECT_EQ(decode_error<CommandPhase>("[[1],\n \"1s\"]"),
            std::string(kNoVariant) + " at line 2 column 1");
  // A null is refused by the command itself; it is the record around it that accepts a null
  // command as absent.
  EXPECT_EQ(decode_error<CommandValue>("null"), std::string(kNoVariant) + " at line 1 column 4");
}

TEST(PhaseRecords, ParsesDurations) {
  // Overflow has two messages. Digits that do not fit in 64 bits make the text invalid, as with
  // 18446744073709551616s. A number that fits but overflows when converted to seconds is too
  // large: 307445734561825860m is 18446744073709551600 seconds, 15 below the maximum, and one more
  // minute exceeds it. The same limit in hours is 5124095576030431. Leading zeros are fine, but
  // signs, spaces, fractions, upper-case units and combined units are not.
  const struct {
    std::string text;
    std::uint64_t seconds;
    std::string error;  // "" when it parses
  } cases[] = {
      {"90s", 90, ""},
      {"10m", 600, ""},
      {"2h", 7200, ""},
      {"007s", 7, ""},
      {"0s", 0, ""},
      {"18446744073709551615s", UINT64_MAX, ""},
      {"18446744073709551616s", 0, "invalid timeout 18446744073709551616s"},
      {"99999999999999999999999h", 0, "invalid timeout 99999999999999999999999h"},
      {"307445734561825860m", 307445734561825860ull * 60, ""},
      {"307445734561825861m", 0, "timeout 307445734561825861m is too large"},
      {"5124095576030431h", 5124095576030431ull * 3600, ""},
      {"5124095576030432h", 0, "timeout 5124095576030432h is too large"},
      {"", 0, "invalid timeout "},
      {"+5s", 0, "invalid timeout +5s"},
      {"-5s", 0, "invalid timeout -5s"},
      {" 5s", 0, "invalid timeout  5s"},
      {"5s ", 0, "invalid timeout 5s "},
      {"5 s", 0, "invalid timeout 5 s"},
      {"1.5h", 0, "invalid timeout 1.5h"},
      {"10", 0, "invalid timeout 10"},
      {"10S", 0, "invalid timeout 10S"},
      {"10ms", 0, "invalid timeout 10ms"},
      {"1h30m", 0, "invalid timeout 1h30m"},
      {"s", 0, "invalid timeout s"},
      {"\xD9\xA5s", 0, "invalid timeout \xD9\xA5s"},  // ARABIC-INDIC DIGIT FIVE
      {"1\xD9\xA5s", 0, "invalid timeout 1\xD9\xA5s"},
      {"\xEF\xBC\x95s", 0, "invalid timeout \xEF\xBC\x95s"},  // FULLWIDTH DIGIT FIVE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_duration(c.text);
    // The empty error text marks a row that must parse; seconds is compared only in that case.
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->count(), c.seconds);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.error);
      // Both kinds of message, invalid and too large, carry the same error kind.
      EXPECT_EQ(d.error().kind(), AppErrorKind::InvalidInput);
    }
  }
}

}  // namespace
}  // namespace qel::app
