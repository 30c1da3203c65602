/*
 * Checks how recorded event fields become a message and a JSON attribute object, how one event
 * becomes a log record, and how such records reach the host. The first tests fill EventFields or
 * call the conversion directly. The later ones send events through the bridge's layer into its
 * bounded queue, which is then read by the test itself or drained by a task that writes each
 * record to a HostPipe. In that last path the dispatch scope must be in place before anything is
 * logged, and the drain task takes over the queue's reading end.
 */
#include "prov/log_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "log/log.h"
#include "prov/plugin_session.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/prov/host_pipe.h"

namespace qel::prov {
namespace {

using namespace std::chrono_literals;

// Both members are optional so that a case can tell an absent message or attribute object from an
// empty one.
struct Recorded {
  std::optional<std::string> message;
  std::optional<std::string> attrs;  // compact JSON
};

Recorded outcome(const EventFields& f) {
  // Absent attributes stay nullopt, while value() throws if the dump fails, so an encoding error
  // cannot pass for "no attributes".
  auto attrs = f.attrs();
  return {f.message(), attrs ? std::optional(dump_rpc_value(*attrs).value()) : std::nullopt};
}

// The name "message" selects the message slot whatever the value's kind, and its value is rendered
// as text; other names become attributes. In the last case the lone byte FF is no UTF-8 and comes
// out as U+FFFD, the bytes EF BF BD.
TEST(LogBridge, FilesFieldsByKind) {
  const struct {
    std::string name;
    std::function<void(EventFields&)> record;
    std::optional<std::string> message;
    std::optional<std::string> attrs;
  } cases[] = {
      {"only a message", [](EventFields& f) { f.record_str("message", "hello"); }, "hello",
       std::nullopt},
      {"message as an integer", [](EventFields& f) { f.record_i64("message", 42); }, "42",
       std::nullopt},
      {"message as a boolean", [](EventFields& f) { f.record_bool("message", true); }, "true",
       std::nullopt},
      {"message as NaN", [](EventFields& f) { f.record_f64("message", NAN); }, "null",
       std::nullopt},
      {"later message wins",
       [](EventFields& f) {
         // There is one message slot, so the second write replaces the first and neither shows up
         // among the attributes.
         f.record_str("message", "a");
         f.record_str("message", "b");
       },
       "b", std::nullopt},
      {"repeated name keeps the last",
       [](EventFields& f) {
         f.record_i64("a", 1);
         f.record_i64("a", 2);
       },
       std::nullopt, R"({"a":2})"},
      {"non-finite floats", 
       [](EventFields& f) {
         // JSON has no NaN or infinity, so both become null while their names are kept; 2.5 stays
         // a number. The expected text has the names sorted, not in recorded order.
         f.record_f64("nan", NAN);
         f.record_f64("inf", -INFINITY);
         f.record_f64("x", 2.5);
       },
       std::nullopt, R"({"inf":null,"nan":null,"x":2.5})"},
      {"128-bit integers",
       [](EventFields& f) {
         // The recorded type decides, not the size of the value: even -1 becomes a string when
         // recorded as 128 bits wide.
         f.record_i128("m", -1);
         f.record_i128("min", std::numeric_limits<__int128>::min());
         f.record_u128("max", std::numeric_limits<unsigned __int128>::max());
       },
       std::nullopt,
       R"({"m":"-1","max":"340282366920938463463374607431768211455","min":"-170141183460469231731687303715884105728"})"},
      {"64-bit integers, booleans, texts and renderings",
       [](EventFields& f) {
         // The 64-bit extremes must stay exact integers; a detour through double would turn
         // 18446744073709551615 into 18446744073709551616.
         f.record_u64("u", std::numeric_limits<std::uint64_t>::max());
         f.record_i64("i", std::numeric_limits<std::int64_t>::min());
         f.record_bool("b", false);
         f.record_str("s", "t\n");
         f.record_debug("d", "[0a ff]");
         f.record_str("message", "m");
       },
       "m",
       R"({"b":false,"d":"[0a ff]","i":-9223372036854775808,"s":"t\n","u":18446744073709551615})"},
      {"malformed text made valid", [](EventFields& f) { f.record_str("s", "a\xFF"); },
       std::nullopt, "{\"s\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventFields fields;
    c.record(fields);
    const Recorded got = outcome(fields);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.attrs, c.attrs);
  }
}

// Unlike attrs(), which keeps the last value of a repeated name, attributes() is a plain list:
// b=1, a=2, b=3 gives three entries, with b at both ends.
TEST(LogBridge, AttributesKeepRepeatsInRecordedOrder) {
  EventFields fields;
  fields.record_i64("b", 1);
  fields.record_i64("a", 2);
  fields.record_i64("b", 3);
  ASSERT_EQ(fields.attributes().size(), 3u);
  EXPECT_EQ(fields.attributes()[0].first, "b");
  EXPECT_EQ(fields.attributes()[2].second, 3);
}

TEST(LogBridge, EventBecomesOneRecord) {
  const std::array<log::Field, 3> fields = {{{"count", 3}, {"ok", true}, {"raw", log::Bytes{{0x0a, 0xff}}}}};
  const log::Event event{"qel_test_provider", log::LogLevel::Warn, "disk low", fields};
  // The time is passed in, so the text can be checked exactly: 1714521600 seconds after the epoch
  // is midnight UTC on 2024-05-01, and the remaining 123 ms become the fraction.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714521600123));
  const LogParams params = LogBridgeLayer::params_of(event, at);
  EXPECT_EQ(params.time, "2024-05-01T00:00:00.123Z");
  EXPECT_EQ(params.level, "warn");
  EXPECT_EQ(params.msg, "disk low");
  EXPECT_EQ(params.source, "qel_test_provider");
  EXPECT_EQ(params.stream, "log");
  // Compared as parsed JSON, so member order plays no part; the two raw bytes appear as the text
  // "[0a ff]".
  EXPECT_EQ(params.attrs, nlohmann::json::parse(R"({"count":3,"ok":true,"raw":"[0a ff]"})"));
  EXPECT_EQ(params.attrs_json, "");

  const struct {
    log::LogLevel level;
    std::string text;
  } levels[] = {{log::LogLevel::Error, "error"}, {log::LogLevel::Warn, "warn"},
                {log::LogLevel::Info, "info"},   {log::LogLevel::Debug, "debug"},
                {log::LogLevel::Trace, "trace"}};
  for (const auto& l : levels) EXPECT_EQ(level_text(l.level), l.text);
}

// A full queue drops the record at once rather than waiting; capacity 0 holds one.
TEST(LogBridge, FullQueueDropsWithoutWaiting) {
  auto bridge = LogBridge::create(0);
  const log::Event event{"t", log::LogLevel::Info, "first", {}};
  bridge.layer->on_event(event);
  // Nothing reads the queue yet, so this event finds the only place taken and raises the drop
  // count to 1.
  bridge.layer->on_event({"t", log::LogLevel::Info, "second", {}});
  EXPECT_EQ(bridge.layer->dropped(), 1u);
  // The record already queued survives and the newcomer is lost, not the other way round.
  auto kept = bridge.records.try_recv();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->msg, "first");
  EXPECT_FALSE(bridge.records.try_recv());
}

// Through a logger: each event reaches the host as one "log" notification.
TEST(LogBridge, WritesLogNotificationsToTheHost) {
  testing::HostPipe host;
  auto bridge = LogBridge::create(16);
  auto dispatch = std::make_shared<log::Dispatch>();
  dispatch->add_layer(*log::parse_filter("info"), bridge.layer);
  // Held in an optional so that the scope can be ended by hand before the drain task is aborted.
  std::optional<log::ScopedDispatch> scope(dispatch);
  rt::Runtime runtime(2);
  auto session = PluginSession::create(runtime.executor(), host.plugin_input(runtime.executor()),
                                       host.plugin_output(runtime.executor()));
  // The session's run() is not started here: writing notifications does not depend on its main
  // loop.
  auto drain = rt::spawn(runtime.executor(),
                         write_log_notifications(std::move(bridge.records), session));
  QEL_INFO("qel_test", "applied", {"dropped", "n-1"});
  QEL_DEBUG("qel_test", "not passed by the filter");
  QEL_ERROR("qel_test", "failed \"x\"");

  auto first = host.read_line();
  ASSERT_TRUE(first);
  auto message = decode_rpc_line(*first);
  ASSERT_TRUE(message);
  // The missing id is what makes this a notification, to which the host sends no reply.
  EXPECT_FALSE(message->id);
  EXPECT_EQ(message->method, "log");
  auto params = log_params_from_value(*message->params);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->level, "info");
  EXPECT_EQ(params->msg, "applied");
  EXPECT_EQ(params->source, "qel_test");
  EXPECT_EQ(params->attrs, nlohmann::json({{"dropped", "n-1"}}));

  // The debug event was filtered out, so the second line is already the error. A timeout gives an
  // empty text, which fails to decode and is reported below.
  auto second = decode_rpc_line(host.read_line().value_or(""));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->params->at("level"), "error");
  EXPECT_EQ(second->params->at("msg"), "failed \"x\"");
  // An event without fields leaves the member out instead of sending null or an empty object.
  EXPECT_FALSE(second->params->contains("attrs"));
  scope.reset();
  drain.abort();
}

}  // namespace
}  // namespace qel::prov
