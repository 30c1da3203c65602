/*
 * Checks the JSON form of an install record in both directions: the exact text written, the forms
 * accepted when reading, and the message for each malformed document. Written texts are compared
 * with literals, parsed back, and compared with the output of a second JSON library, so writer and
 * reader are not tested only against each other. The tests share one set of required members, held
 * both as JSON text and as a record, and the two must stay in step.
 */
#include "app/model/install_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/app/model/decode_util.h"

namespace qel::app {
namespace {

using testing::expect_decodes;
using testing::without_position;

// The seven required members without the enclosing braces, so that a case can add members before
// or after them. The text holds a line break, so whatever follows it in a document is on a later
// line. The values must match required_only().
constexpr std::string_view kRequired =
    R"("app": "web", "version": "1.2.3", "reference": "r", "digest": "d", "platform": "p",
    "mode": "m", "state": "s")";

// Returns "" when the document decodes, so comparing with "" asserts success.
std::string error_of(std::string_view doc) {
  auto r = parse_install_record(doc);
  return r ? std::string() : r.error().message();
}

// The members not named here keep their defaults, which is what a document with only the required
// members must decode to.
InstallRecord required_only() {
  return {.app = "web",
          .version = "1.2.3",
          .reference = "r",
          .digest = "d",
          .platform = "p",
          .mode = "m",
          .state = "s"};
}

// The same record laid out by an independent JSON writer, for texts that are valid UTF-8.
std::string independent_layout(const InstallRecord& r) {
  // The ordered variant keeps insertion order, so the assignments below must follow the writer's
  // member order. The plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["app"] = r.app;
  j["version"] = r.version;
  j["reference"] = r.reference;
  j["digest"] = r.digest;
  j["platform"] = r.platform;
  j["mode"] = r.mode;
  j["state"] = r.state;
  // Presence decides here, not emptiness: a pid_service holding "" is still written. The members
  // below are left out when empty.
  if (r.pid_service) j["pid_service"] = *r.pid_service;
  if (!r.params.empty()) {
    j["params"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r.params) j["params"][k] = v;
  }
  if (!r.blob_digests.empty()) j["blob_digests"] = r.blob_digests;
  if (!r.materialized_dir.empty()) j["materialized_dir"] = r.materialized_dir;
  // An indent of 2 matches the writer's layout. With its default settings dump() throws on text
  // that is not UTF-8, so such records cannot go through this function.
  return j.dump(2);
}

TEST(InstallRecord, WrittenFormIsExact) {
  // The params are given out of order and must come out sorted by byte value, "B" (0x42) before
  // "a" (0x61) before "b". The blob digests are a list and keep the order given, 2 before 1.
  const InstallRecord full{
      .app = "web",
      .version = "1.2.3",
      .reference = "registry.example/apps/web:1.2.3",
      .digest = "sha256:ab",
      .platform = "linux/amd64",
      .mode = "service",
      .state = "installed",
      .pid_service = "4242",
      .params = {{"b", "x"}, {"B", "y"}, {"a", "\"quoted\" \\ back"}},
      .blob_digests = {"sha256:2", "sha256:1"},
      .materialized_dir = "/var/lib/qel/apps/web/1.2.3",
  };
  EXPECT_EQ(write_install_record(full), R"({
  "app": "web",
  "version": "1.2.3",
  "reference": "registry.example/apps/web:1.2.3",
  "digest": "sha256:ab",
  "platform": "linux/amd64",
  "mode": "service",
  "state": "installed",
  "pid_service": "4242",
  "params": {
    "B": "y",
    "a": "\"quoted\" \\ back",
    "b": "x"
  },
  "blob_digests": [
    "sha256:2",
    "sha256:1"
  ],
  "materialized_dir": "/var/lib/qel/apps/web/1.2.3"
})");

  // Empty optional members leave no trace: no empty object, no empty list, and no comma after the
  // state.
  EXPECT_EQ(write_install_record(required_only()), R"({
  "app": "web",
  "version": "1.2.3",
  "reference": "r",
  "digest": "d",
  "platform": "p",
  "mode": "m",
  "state": "s"
})");

  InstallRecord empty_texts;  // every text empty; a present but empty pid_service is written
  empty_texts.pid_service = "";
  EXPECT_EQ(write_install_record(empty_texts), R"({
  "app": "",
  "version": "",
  "reference": "",
  "digest": "",
  "platform": "",
  "mode": "",
  "state": "",
  "pid_service": ""
})");

  InstallRecord escapes = required_only();
  escapes.app = "q\" b\\ s/ \b\f\n\r\t \x01\x1f \x7f";
  // The key that starts with 0x1B must come before the one that starts with 0xC3, so keys are
  // ordered by their raw bytes and not by their escaped text.
  escapes.params = {{"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}, {"\x1b[0m", ""}};
  escapes.materialized_dir = "C:\\apps\\caf\xC3\xA9";
  EXPECT_EQ(write_install_record(escapes),
            "{\n"
            "  \"app\": \"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f\",\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"reference\": \"r\",\n"
            "  \"digest\": \"d\",\n"
            "  \"platform\": \"p\",\n"
            "  \"mode\": \"m\",\n"
            "  \"state\": \"s\",\n"
            "  \"params\": {\n"
            "    \"\\u001b[0m\": \"\",\n"
            "    \"\xC3\xA9t\xC3\xA9\": \"\xF0\x9F\x98\x80\"\n"
            "  },\n"
            "  \"materialized_dir\": \"C:\\\\apps\\\\caf\xC3\xA9\"\n"
            "}");

  // Every record written reads back equal, and is laid out as an independent writer lays it.
  const InstallRecord* written[] = {&full, &escapes, &empty_texts};
  for (const InstallRecord* r : written) {
    // Reading back gives an equal record although empty members were left out, because the reader
    // fills an absent member with the same empty value.
    const std::string text = write_install_record(*r);
    auto back = parse_install_record(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *r);
    EXPECT_EQ(text, independent_layout(*r));
  }
}

// Raw bytes that are not UTF-8 would give a file the reader refuses; each becomes U+FFFD.
TEST(InstallRecord, TextsThatAreNotUtf8AreWrittenReadably) {
  InstallRecord r = required_only();
  // 0xFF and 0xFE cannot occur in UTF-8, so each gives its own replacement.
  r.materialized_dir = "/apps/\xFF\xFE/x";
  // The value ends in a three-byte sequence cut off after two bytes. It gives two replacements,
  // one for each byte and not one for the sequence.
  r.params = {{"k\xC3", "v\xE2\x82"}};
  const std::string text = write_install_record(r);
  // The quotes are part of the search, so the whole value must match and not just a piece of it.
  EXPECT_NE(text.find("\"/apps/\xEF\xBF\xBD\xEF\xBF\xBD/x\""), std::string::npos) << text;
  auto back = parse_install_record(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->materialized_dir, "/apps/\xEF\xBF\xBD\xEF\xBF\xBD/x");
  EXPECT_EQ(back->params,
            (std::map<std::string, std::string>{{"k\xEF\xBF\xBD", "v\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

TEST(InstallRecord, ReadsBothFormsWithTheirDefaults) {
  // A null pid_service equals an absent one, and array elements after the seventh may be left out.
  // A repeated key inside params is allowed and the last value wins, so "b" ends as "3", while
  // blob_digests keeps both its order and its repeats. Required members may be empty strings, but
  // they must be there.
  const testing::DecodeCase<InstallRecord> cases[] = {
      {"{" + std::string(kRequired) + "}", required_only()},
      {"{" + std::string(kRequired) +
           R"(, "pid_service": null, "params": {}, "blob_digests": [], "materialized_dir": "",
              "App": 1, "extra": {"a": [1, {"b": null}]}})",
       required_only()},
      {R"(["web", "1.2.3", "r", "d", "p", "m", "s"])", required_only()},
      {R"(["web", "1.2.3", "r", "d", "p", "m", "s", null, {}, [], ""])", required_only()},
      {"\n\t {" + std::string(kRequired) + "} \r\n\t ", required_only()},
      {"{" + std::string(kRequired) +
           R"(, "pid_service": "12", "params": {"b": "1", "a": "2", "b": "3"},
              "blob_digests": ["z", "a", "z"], "materialized_dir": "/x"})",
       {"web",
        "1.2.3",
        "r",
        "d",
        "p",
        "m",
        "s",
        "12",
        {{"a", "2"}, {"b", "3"}},
        {"z", "a", "z"},
        "/x"}},
      {R"({"app": "", "version": "", "reference": "", "digest": "", "platform": "",
           "mode": "", "state": ""})",
       {}},
  };
  expect_decodes(cases);
  // A skipped member may nest to any depth.
  const std::string deep = "{\"x\": " + std::string(5000, '[') + std::string(5000, ']') + ", " +
                           std::string(kRequired) + "}";
  // The deep member stands before the required ones, so the reader has to pass all 5000 levels and
  // still decode what follows.
  EXPECT_EQ(error_of(deep), "");
}

TEST(InstallRecord, RefusesMalformedRecords) {
  // Made a std::string so that it can be joined to the literals with +, which a string_view does
  // not offer.
  const std::string req(kRequired);
  // Of the optional members only pid_service accepts null, and a null still counts as seen, so
  // giving it twice is a duplicate. Faults are reported in document order: in {"app": 1, "app":
  // "a"} the wrong type comes before the repeat. When several members are missing, the first in
  // record order is named, so version is reported and not state. Skipped members must still be
  // valid JSON.
  const struct {
    std::string doc;
    std::string error;  // the message alone
  } cases[] = {
      {"{" + req + R"(, "params": null})", "invalid type: null, expected a map"},
      {"{" + req + R"(, "blob_digests": null})", "invalid type: null, expected a sequence"},
      {"{" + req + R"(, "materialized_dir": null})", "invalid type: null, expected a string"},
      {R"({"app": null})", "invalid type: null, expected a string"},
      {"{" + req + R"(, "pid_service": 42})", "invalid type: integer `42`, expected a string"},
      {"{" + req + R"(, "params": {"a": 1}})", "invalid type: integer `1`, expected a string"},
      {"{" + req + R"(, "params": ["a"]})", "invalid type: sequence, expected a map"},
      {"{" + req + R"(, "blob_digests": [1]})", "invalid type: integer `1`, expected a string"},
      {"{" + req + R"(, "blob_digests": "a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"App": "web", "version": "1", "reference": "r", "digest": "d", "platform": "p",
           "mode": "m", "state": "s"})",
       "missing field `app`"},
      {R"({"app": "web", "reference": "r", "digest": "d", "platform": "p", "mode": "m"})",
       "missing field `version`"},
      {"{" + req + R"(, "digest": "d"})", "duplicate field `digest`"},
      {"{" + req + R"(, "pid_service": null, "pid_service": null})",
       "duplicate field `pid_service`"},
      {R"({"app": "a", "app": "a"})", "duplicate field `app`"},  // before any missing member
      {R"({"app": 1, "app": "a"})", "invalid type: integer `1`, expected a string"},
      {"{" + req + "} x", "trailing characters"},
      {"{" + req + "},", "trailing characters"},
      {"{" + req + ",}", "trailing comma"},
      {"{" + req + R"(, "x": [1, 2})", "expected `,` or `]`"},
      {"{" + req + R"(, "x": [1, 2], "y": /* c */ 1})", "expected value"},
      {R"(["web", "1.2.3", "r", "d", "p", "m"])",
       "invalid length 6, expected struct InstallRecord with 11 elements"},
      {"[]", "invalid length 0, expected struct InstallRecord with 11 elements"},
      {R"(["a", "v", "r", "d", "p", "m", "s", null, {}, [], "", "x"])", "trailing characters"},
      {R"(["a", "v", "r", "d", "p", "m", "s",])", "trailing comma"},
      {"5", "invalid type: integer `5`, expected struct InstallRecord"},
      {"null", "invalid type: null, expected struct InstallRecord"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Positions are cut off here because the line break in kRequired would make them hard to
    // follow. The two checks after the loop cover them.
    EXPECT_EQ(without_position(error_of(c.doc)), c.error);
  }
  EXPECT_EQ(error_of("{\n  \"app\": \"a\",\n  \"app\": \"b\"\n}"),
            "duplicate field `app` at line 3 column 7");
  // Column 36 is the closing bracket, where the seventh element is found to be missing.
  EXPECT_EQ(error_of(R"(["web", "1.2.3", "r", "d", "p", "m"])"),
            "invalid length 6, expected struct InstallRecord with 11 elements at line 1 column 36");
}

}  // namespace
}  // namespace qel::app
