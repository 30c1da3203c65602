/*
 * Checks the conversions between JSON values and the structs for sync parameters, sync results and
 * plugin log records. The table tests convert one value per row and compare the outcome, where
 * nullopt in the expected column means that decoding must fail. The last test sends log records
 * through both directions and expects them back unchanged.
 */
#include "prov/messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "prov/log_params.h"

namespace qel::prov {
namespace {

// An unset inventory time is left out rather than written as null, while an empty list of vms is
// still written. A negative time passes through unchanged.
TEST(ProviderSessionSync, EncodesSyncParamsWithSortedMembers) {
  const struct {
    SyncParams params;
    std::string text;
  } cases[] = {
      {{{{"n-1", "p-1"}}, 5}, R"({"inventory_at_ms":5,"vms":[{"node_id":"n-1","pool_id":"p-1"}]})"},
      {{{}, 1700000000000}, R"({"inventory_at_ms":1700000000000,"vms":[]})"},
      {{{{"a", "b"}, {"c", "d"}}, std::nullopt},
       R"({"vms":[{"node_id":"a","pool_id":"b"},{"node_id":"c","pool_id":"d"}]})"},
      {{{}, -3}, R"({"inventory_at_ms":-3,"vms":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared as text, so member order and compact spacing count too.
    EXPECT_EQ(dump_rpc_value(sync_params_to_value(c.params)), c.text);
  }
}

// A missing drop list means nothing to drop, but a null one is an error. Unknown members are
// ignored, and of a repeated member the last counts, so the third row gives b and c.
TEST(ProviderSessionSync, DecodesSyncResultsAndRefusesBadDropLists) {
  const struct {
    std::string result;
    std::optional<std::vector<std::string>> drop;  // nullopt: a decoding error
  } cases[] = {
      {R"({})", std::vector<std::string>{}},
      {R"({"drop":["a"],"extra":1})", std::vector<std::string>{"a"}},
      {R"({"drop":["a"],"drop":["b","c"]})", std::vector<std::string>{"b", "c"}},
      {R"({"drop":null})", std::nullopt},
      {R"({"drop":"a"})", std::nullopt},
      {R"({"drop":[1]})", std::nullopt},
      {R"("x")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto result = sync_result_from_value(nlohmann::json::parse(c.result));
    // Has to stop the case on a mismatch, since the branches below read the value or the error
    // without a further check.
    ASSERT_EQ(result.has_value(), c.drop.has_value());
    if (result) {
      EXPECT_EQ(result->drop, *c.drop);
    } else {
      EXPECT_TRUE(result.error().display().starts_with("encode/decode rpc message: "))
          << result.error().display();
    }
  }
}

// An array is read by position in the struct's member order: an empty one leaves the defaults,
// seven elements fill the whole record and an eighth is refused. Null counts as absent for attrs
// but is an error for a text member such as msg.
TEST(PluginLogParams, ReadsObjectsAndShortArraysAndRefusesBadTextMembers) {
  const struct {
    std::string params;
    std::optional<LogParams> record;
  } cases[] = {
      {R"({})", LogParams{}},
      {R"([])", LogParams{}},
      {R"({"level":"warn","msg":"m","extra":{"x":1},"attrs":null})",
       LogParams{.level = "warn", .msg = "m"}},
      {R"({"attrs":{"a":1},"attrs_json":"{}"})",
       LogParams{.attrs = nlohmann::json{{"a", 1}}, .attrs_json = "{}"}},
      {R"(["t","info","m","s","log",[1],"j"])",
       LogParams{"t", "info", "m", "s", "log", nlohmann::json::array({1}), "j"}},
      {R"(["t","info","m","s","log",null,"j",1])", std::nullopt},
      {R"({"msg":null})", std::nullopt},
      {R"({"msg":5})", std::nullopt},
      {R"({"level":["warn"]})", std::nullopt},
      {R"("text")", std::nullopt},
      {R"(5)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto record = log_params_from_value(nlohmann::json::parse(c.params));
    ASSERT_EQ(record.has_value(), c.record.has_value());
    if (record) {
      EXPECT_EQ(*record, *c.record);
    }
  }
}

TEST(PluginLogParams, WritesWhatItReads) {
  LogParams params{"2024-05-01T00:00:00.000Z", "info", "m", "src", "log",
                   nlohmann::json{{"k", "v"}}, ""};
  // A failed decode holds an error and so compares unequal to params; no separate check is needed.
  EXPECT_EQ(log_params_from_value(log_params_to_value(params)), params);
  // The second round covers the other way to carry attributes: none in attrs, and JSON text in
  // attrs_json.
  params.attrs.reset();
  params.attrs_json = R"({"n":1})";
  EXPECT_EQ(log_params_from_value(log_params_to_value(params)), params);
}

}  // namespace
}  // namespace qel::prov
