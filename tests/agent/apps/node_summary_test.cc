#include "agent/apps/node_summary.h"

#include <gtest/gtest.h>

#include "tests/support/log_recorder.h"

namespace qel::agent {
namespace {

NodeSummary build(std::string_view text) {
  auto document = SummaryDocument::read(text);
  EXPECT_TRUE(document.has_value()) << text;
  return build_node_summary(*document, "node-1", "https://server.test");
}

TEST(NodeSummary, EmptyObjectTakesDefaults) {
  test::LogRecorder logs;
  const NodeSummary s = build("{}");
  NodeSummary expected;
  expected.node_id = "node-1";
  expected.server_url = "https://server.test";
  EXPECT_EQ(s, expected);
  EXPECT_FALSE(s.address.has_value());
  EXPECT_TRUE(logs.events().empty());
}

TEST(NodeSummary, ReadsEveryMember) {
  const NodeSummary s = build(R"({"version": 7, "pool_id": "p-1", "pool": "edge", "pool_slot": 3,
      "org_id": "o-1", "project_id": "pr-1", "project_code": "abc", "address": "10.0.0.4",
      "baking": true, "node_name": "n", "other": [1, {"x": null}],
      "apps": [{"name": "web", "version": "1.2", "state": "stopped", "params": {"port": "80"},
                "provider": true}]})");
  EXPECT_EQ(s.version, 7u);
  EXPECT_EQ(s.pool_id, "p-1");
  EXPECT_EQ(s.pool, "edge");
  EXPECT_EQ(s.pool_slot, 3u);
  EXPECT_EQ(s.org_id, "o-1");
  EXPECT_EQ(s.project_id, "pr-1");
  EXPECT_EQ(s.project_code, "abc");
  EXPECT_EQ(s.address, "10.0.0.4");
  EXPECT_TRUE(s.baking);
  ASSERT_EQ(s.assignments.size(), 1u);
  EXPECT_EQ(s.assignments[0],
            (AppAssignment{"web", "1.2", "stopped", {{"port", "80"}}, true}));
}

// Members of the wrong JSON type, and integers outside the unsigned rule, read as defaults.
TEST(NodeSummary, IntegerAndTypeRules) {
  const struct {
    std::string_view json;
    std::uint64_t version;
  } versions[] = {
      {R"({"version": "7"})", 0},  {R"({"version": -1})", 0},   {R"({"version": 7.5})", 0},
      {R"({"version": 5.0})", 0},  {R"({"version": 1e3})", 0},  {R"({"version": -0})", 0},
      {R"({"version": null})", 0}, {R"({"version": 18446744073709551615})", 18446744073709551615u},
      {R"({"version": 18446744073709551616})", 0},
  };
  for (const auto& c : versions) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(build(c.json).version, c.version);
  }
  EXPECT_FALSE(build(R"({"baking": "true"})").baking);
  EXPECT_EQ(build(R"({"pool_slot": -3, "pool": 5})").pool_slot, 0u);
  EXPECT_EQ(build(R"({"pool": 5})").pool, "");
  auto empty_address = build(R"({"address": ""})").address;
  ASSERT_TRUE(empty_address.has_value());
  EXPECT_EQ(*empty_address, "");
  EXPECT_FALSE(build(R"({"address": 4})").address.has_value());
}

TEST(NodeSummary, TextsThatAreNoObjectAreNotRead) {
  for (std::string_view text : {"", "null", "[]", "\"x\"", "{", "7", "{\"a\":", "{} x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SummaryDocument::read(text).has_value());
  }
}

TEST(NodeSummary, AppsThatAreNoArray) {
  const struct {
    std::string_view json;
    bool warned;
  } cases[] = {
      {"{}", false},
      {R"({"apps": null})", false},
      {R"({"apps": {}})", true},
      {R"({"apps": "x"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    test::LogRecorder logs;
    const NodeSummary s = build(c.json);
    EXPECT_TRUE(s.assignments.empty());
    EXPECT_TRUE(s.malformed.empty());
    EXPECT_EQ(logs.count("summary apps field is not a JSON array; ignoring"), c.warned ? 1u : 0u);
  }
}

// Good, malformed and nameless entries side by side: each is judged alone, in order.
TEST(NodeSummary, SortsEntriesAndLabelsTheMalformed) {
  test::LogRecorder logs;
  const NodeSummary s = build(R"({"apps": [
      {"name": "web"},
      {"name": "db", "provider": "yes"},
      7,
      {"version": "1"},
      {"name": ""},
      {"name": 5},
      {"name": "api", "params": {"port": 8080}},
      ["cache", null, "stopped"],
      {"name": "twice", "state": "running", "state": "stopped"},
      {"name": "extra", "labels": [1, 2]}
  ]})");
  ASSERT_EQ(s.assignments.size(), 3u);
  EXPECT_EQ(s.assignments[0], (AppAssignment{.name = "web"}));
  EXPECT_EQ(s.assignments[1], (AppAssignment{.name = "cache", .state = "stopped"}));
  EXPECT_EQ(s.assignments[2], (AppAssignment{.name = "extra"}));

  ASSERT_EQ(s.malformed.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"db", "invalid type: string \"yes\", expected a boolean"},
      {"app[2]", "invalid type: integer `7`, expected struct AppAssignment"},
      {"app[3]", "missing field `name`"},
      {"app[5]", "invalid type: integer `5`, expected a string"},
      {"api", "invalid type: integer `8080`, expected a string"},
      // Found in the element's own text, although the parsed document has folded it.
      {"twice", "duplicate field `state`"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.malformed[i].label, expected[i].first);
    EXPECT_EQ(s.malformed[i].error, expected[i].second);
  }
  EXPECT_EQ(logs.count("malformed app assignment"), 6u);
  auto first = logs.find("malformed app assignment");
  EXPECT_EQ(first->fields["label"], "db");
  EXPECT_EQ(first->fields["error"], "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(logs.count("skipping app assignment without a name"), 1u);
  EXPECT_EQ(logs.events()[0].target, "qel_agent::apps::converge");
}

TEST(AppAssignment, ArrayAndScalarForms) {
  const struct {
    std::string_view json;
    std::optional<AppAssignment> value;
    std::string_view error;
  } cases[] = {
      {R"(["web", null, "stopped"])", AppAssignment{.name = "web", .state = "stopped"}, ""},
      {R"(["web", "2", "running", {"a": "b"}, true])",
       AppAssignment{"web", "2", "running", {{"a", "b"}}, true}, ""},
      {"[]", std::nullopt, "invalid length 0, expected struct AppAssignment with 5 elements"},
      {R"(["web", null, "running", {}, false, 6])", std::nullopt,
       "invalid length 6, expected fewer elements in array"},
      {R"("web")", std::nullopt, "invalid type: string \"web\", expected struct AppAssignment"},
      {"null", std::nullopt, "invalid type: null, expected struct AppAssignment"},
      {R"({"name": "web", "state": null})", std::nullopt,
       "invalid type: null, expected a string"},
      {R"({"name": "web", "params": null})", std::nullopt, "invalid type: null, expected a map"},
      {R"({"name": "web", "version": null})", AppAssignment{.name = "web"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto a = parse_app_assignment(c.json);
    if (c.value) {
      ASSERT_TRUE(a.has_value()) << a.error().message();
      EXPECT_EQ(*a, *c.value);
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qel::agent
