/*
 * Checks how a provider's log parameters become agent log events. plugin_log_event turns the JSON
 * value into a level and a rendered message, or nothing when it cannot be read; forward_plugin_log
 * records that event under the plugin hub's target with the app's name. The first tests compare
 * the conversion alone, the later ones capture what reaches a recorder or a console layer, which
 * must be installed before the forwarding call.
 */
#include "agent/plugins/plugin_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log/console.h"
#include "log/dispatch.h"
#include "log/filter.h"
#include "tests/support/log_recorder.h"

namespace qel::agent {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the event type's
// namespace and outside the unnamed one; failures then show the level and the escaped message.
void PrintTo(const PluginLogEvent& event, std::ostream* os) {
  *os << log::level_name(event.level) << " " << ::testing::PrintToString(event.message);
}

namespace {

using log::LogLevel;

std::optional<PluginLogEvent> event_of(std::string_view params) {
  const nlohmann::json value = nlohmann::json::parse(params);
  return plugin_log_event(&value);
}

// Attributes follow the message sorted by key, and "target" is left out. A non-null "attrs" wins
// even when it is unusable: [1] yields no attributes although "attrs_json" holds n=1, while null
// falls back to "attrs_json".
TEST(PluginLog, RendersTheMessageAndItsAttributes) {
  // White space or a control character brings quotes, but a quote or backslash alone does not: the
  // two-character value of "q" is printed bare. The no-break space forces quotes yet is itself
  // kept unescaped.
  const struct {
    std::string params;
    // Empty only when the parameters cannot be read, such as a null "msg" or a bare string; a
    // missing "msg" still gives an event with an empty text.
    std::optional<PluginLogEvent> event;
  } cases[] = {
      {R"({"level":"warn","msg":"m","attrs":{"path":"C:\\data dir","free":"5%","target":"x"}})",
       PluginLogEvent{LogLevel::Warn, R"(m free=5% path="C:\\data dir")"}},
      {R"({"msg":"m","attrs_json":"{\"n\":1}"})", PluginLogEvent{LogLevel::Info, "m n=1"}},
      {R"({"msg":"m","attrs":null,"attrs_json":"{\"n\":1}"})",
       PluginLogEvent{LogLevel::Info, "m n=1"}},
      {R"({"msg":"m","attrs":[1],"attrs_json":"{\"n\":1}"})", PluginLogEvent{LogLevel::Info, "m"}},
      {R"({"msg":"m","attrs_json":"[1]"})", PluginLogEvent{LogLevel::Info, "m"}},
      {R"({"msg":"m","attrs_json":"{not json"})", PluginLogEvent{LogLevel::Info, "m"}},
      {R"({"msg":"m","attrs":"text"})", PluginLogEvent{LogLevel::Info, "m"}},
      {R"({"msg":null})", std::nullopt},
      {R"({"msg":"m","other":[1,2]})", PluginLogEvent{LogLevel::Info, "m"}},
      {R"({})", PluginLogEvent{LogLevel::Info, ""}},
      {R"([])", PluginLogEvent{LogLevel::Info, ""}},
      {R"(["t","debug","m"])", PluginLogEvent{LogLevel::Debug, "m"}},
      {R"("m")", std::nullopt},
      // Values: texts bare, everything else compact JSON; quoted when empty, spaced or
      // holding controls.
      {R"({"msg":"m","attrs":{"e":"","o":{"a":1,"b":[true,null]},"s":{"k":"a b"},"n":-2.5,"b":false,"z":null}})",
       PluginLogEvent{LogLevel::Info,
                      R"(m b=false e="" n=-2.5 o={"a":1,"b":[true,null]} s="{\"k\":\"a b\"}" z=null)"}},
      {R"({"msg":"m","attrs":{"t":"a\tb\r\n","q":"\"\\","c":"\u0000\u001b\u007f\u0085","u":"\u00e9"}})",
       PluginLogEvent{LogLevel::Info,
                      R"(m c="\u{0}\u{1b}\u{7f}\u{85}" q="\ t="a\tb\r\n" u=é)"}},
      {R"({"msg":"m","attrs":{"nbsp":"a\u00a0b"}})",
       PluginLogEvent{LogLevel::Info, "m nbsp=\"a\xc2\xa0" "b\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(event_of(c.params), c.event);
  }
}

// Matching is case-sensitive and on the whole word, so "ERROR" and "tracing" fall back to Info
// like an unknown or empty level.
TEST(PluginLog, MapsOnlyTheExactLevelNames) {
  const struct {
    std::string level;
    LogLevel mapped;
  } cases[] = {
      {"error", LogLevel::Error}, {"warn", LogLevel::Warn},   {"debug", LogLevel::Debug},
      {"trace", LogLevel::Trace}, {"info", LogLevel::Info},   {"", LogLevel::Info},
      {"ERROR", LogLevel::Info},  {"Warn", LogLevel::Info},   {"warning", LogLevel::Info},
      {"fatal", LogLevel::Info},  {"tracing", LogLevel::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const nlohmann::json params{{"level", c.level}, {"msg", "m"}};
    EXPECT_EQ(plugin_log_event(&params)->level, c.mapped);
  }
}

TEST(PluginLog, ForwardsAsAnAgentEventOfTheApp) {
  test::LogRecorder logs("qel_agent::plugin_hub=trace");
  const nlohmann::json params{{"level", "trace"}, {"msg", "deep"}};
  forward_plugin_log("dnsprov", &params);
  forward_plugin_log("dnsprov", nullptr);
  // A numeric "msg" is unreadable. Like the null pointer before it, it must leave no record, so
  // only the first call shows up.
  const nlohmann::json unreadable{{"msg", 1}};
  forward_plugin_log("dnsprov", &unreadable);
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                             "trace qel_agent::plugin_hub deep app=dnsprov stream=log"}));
}

// The agent's filter decides: a debug record is not recorded at info.
TEST(PluginLog, FollowsTheAgentsFilter) {
  test::LogRecorder logs("qel_agent::plugin_hub=info");
  const nlohmann::json debug{{"level", "debug"}, {"msg", "quiet"}};
  const nlohmann::json info{{"level", "info"}, {"msg", "loud"}};
  forward_plugin_log("a", &debug);
  forward_plugin_log("a", &info);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"loud"});
}

// Line breaks and terminal controls in a provider's message cannot forge console lines.
TEST(PluginLog, ConsoleEscapesControlsInTheMessage) {
  // Declared before the console layer because its callback appends here by reference.
  std::vector<std::string> lines;
  auto console = std::make_shared<log::ConsoleLayer>(
      log::LogFormat::Text, log::TimeItems{}, false,
      [&](std::string_view line) { lines.emplace_back(line); });
  auto dispatch = std::make_shared<log::Dispatch>();
  dispatch->add_layer(*log::parse_filter("qel_agent::plugin_hub=info"), console);
  // Routes this test's events to the console layer until the scope ends, so it has to exist before
  // the forwarding call.
  log::ScopedDispatch scope(dispatch);
  const nlohmann::json params{{"level", "warn"}, {"msg", "a\nb\x1b[31mred"}};
  forward_plugin_log("dnsprov", &params);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WRN app/dnsprov > a\\nb\\u{1b}[31mred\n");
}

}  // namespace
}  // namespace qel::agent
