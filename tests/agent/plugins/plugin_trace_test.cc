/*
 * Checks what is logged for each line passing between a provider app and the server. A line that
 * decodes as a message gives a debug event with method, id and size and a trace event with the
 * body; other lines give the same pair marked as raw. Messages with method "log" are not traced,
 * and towards the server they become log events of the app. Bodies are trimmed, repaired and
 * shortened by trace_body, tested first on its own.
 */
#include "agent/plugins/plugin_trace.h"

#include <gtest/gtest.h>

#include "tests/support/log_recorder.h"

namespace qel::agent {
namespace {

// Repeats a multi-byte character, which std::string's fill constructor cannot do.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(PluginHubTrace, BodyIsTrimmedAndCutOnACharacterBoundary) {
  // Comes on top of the 2048-byte limit, so a shortened body can be longer than the limit.
  const std::string ellipsis = "\u2026";
  // Trimming precedes the length check: 2048 characters plus a line feed stay whole. In the last
  // case the first three-byte character would cover bytes 2046 to 2048, one past the limit, so it
  // is dropped entirely and the cut falls at 2046.
  const struct {
    std::string name;
    std::string line;
    std::string body;
  } cases[] = {
      {"short", "{\"a\":1} \r\n", "{\"a\":1}"},
      {"trailing unicode space", "x\xe3\x80\x80\n", "x"},
      {"malformed bytes", "a\xff\n", "a\xef\xbf\xbd"},
      {"exactly the limit", std::string(2048, 'x') + "\n", std::string(2048, 'x')},
      {"3000 bytes of two-byte characters", repeat("\xc3\xa9", 1500),
       repeat("\xc3\xa9", 1024) + ellipsis},
      {"a three-byte character at 2046", std::string(2046, 'x') + repeat("\xe2\x82\xac", 10),
       std::string(2046, 'x') + ellipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace_body(c.line), c.body);
  }
}

TEST(PluginHubTrace, TracesMessagesAndRawLinesInBothDirections) {
  // The size counts the line as passed, line feed included: the first line is 49 characters plus
  // one, hence bytes=50, while its body omits the line feed. An id given as the string "7" does
  // not decode, so that line is traced as raw.
  const struct {
    PluginDirection direction;
    std::string line;
    std::vector<std::string> events;
  } cases[] = {
      {PluginDirection::to_server, "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"provider.sync\"}\n",
       {"debug plugin rpc app=a direction=to_server method=provider.sync id=7 bytes=50",
        "trace plugin rpc app=a direction=to_server method=provider.sync id=Some(7) "
        "body={\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"provider.sync\"}"}},
      {PluginDirection::to_plugin, "{\"jsonrpc\":\"2.0\",\"method\":\"provider.stop\"}\n",
       {"debug plugin rpc app=a direction=to_plugin method=provider.stop bytes=43",
        "trace plugin rpc app=a direction=to_plugin method=provider.stop id=None "
        "body={\"jsonrpc\":\"2.0\",\"method\":\"provider.stop\"}"}},
      {PluginDirection::to_plugin, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}",
       {"debug plugin rpc app=a direction=to_plugin method= id=2 bytes=36",
        "trace plugin rpc app=a direction=to_plugin method= id=Some(2) "
        "body={\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}"}},
      {PluginDirection::to_server, "{\"jsonrpc\":\"2.0\",\"id\":\"7\"}\n",
       {"debug plugin rpc raw line app=a direction=to_server bytes=27",
        "trace plugin rpc raw line app=a direction=to_server body={\"jsonrpc\":\"2.0\",\"id\":\"7\"}"}},
      // "log" lines: no trace either way; towards the server an event of the app.
      {PluginDirection::to_server, "{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":{\"msg\":\"hi\"}}\n",
       {"info hi app=a stream=log"}},
      {PluginDirection::to_plugin, "{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":{\"msg\":\"hi\"}}\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new recorder for each case keeps its events apart from those of the others.
    test::LogRecorder logs("qel_agent::plugin_hub=trace");
    trace_plugin_line("a", c.direction, c.line);
    auto lines = logs.take();
    // Cuts the target, 22 characters with its leading space, to keep the expected texts short. An
    // event without that target makes erase throw, so it cannot pass unnoticed.
    for (auto& l : lines) l.erase(l.find(" qel_agent::plugin_hub"), 22);
    EXPECT_EQ(lines, c.events);
  }
}

TEST(PluginHubTrace, BodyOnlyWhenTraceIsEnabled) {
  test::LogRecorder logs("qel_agent::plugin_hub=debug");
  trace_plugin_line("a", PluginDirection::to_server, "not json\n");
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                             "debug qel_agent::plugin_hub plugin rpc raw line app=a "
                             "direction=to_server bytes=9"}));
}

}  // namespace
}  // namespace qel::agent
