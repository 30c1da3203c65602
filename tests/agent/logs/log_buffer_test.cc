/*
 * Checks how log events turn into captured records and how the buffer that holds them hands them
 * on. An event passes through a CaptureLayer, which shapes it into a CapturedLog and stores it in
 * a LogBuffer; the buffer numbers it, keeps it for snapshots and sends it to followers. Layer and
 * buffer are tested first on their own, then together through init_logging. The init_logging tests
 * share one process-wide logger, so the test that expects nothing installed has to run before the
 * one that installs it.
 */
#include "agent/logs/log_buffer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "log/cut_text.h"
#include "log/log.h"

namespace qel::agent {
namespace {

using namespace std::chrono;
using L = log::LogLevel;

// The layer's clock stands still at this instant, so the expected time can be written out as text:
// 2026-03-01T12:00:05.042Z.
const system_clock::time_point kNow = sys_seconds{seconds{1772366405}} + milliseconds(42);

// Sets the message alone; the buffer fills in seq and extra when it captures the record.
CapturedLog record(std::string message) {
  CapturedLog r;
  r.message = std::move(message);
  return r;
}

// A layer that writes to a buffer of its own, with its clock fixed at kNow. The buffer must be
// declared before the layer, whose initializer uses it.
struct Capture {
  std::shared_ptr<LogBuffer> buffer = std::make_shared<LogBuffer>();
  CaptureLayer layer{buffer, [] { return kNow; }};

  // Sends one event through the layer and returns the newest record of the snapshot. Use it only
  // for events that are captured: for a dropped one the count check fails and back() may meet an
  // empty snapshot.
  CapturedLog one(const log::Event& e) {
    const auto before = buffer->total();
    layer.on_event(e);
    EXPECT_EQ(buffer->total(), before + 1);
    return buffer->snapshot().back();
  }
};

// A plain event of the agent: "qel_agent::runtime" is recorded as "agent/runtime", the stream
// stays empty, the number 3 stays unquoted in the JSON, and extra ties the record to its buffer.
TEST(CaptureLayer, RecordsEvents) {
  Capture c;
  const log::Field plain[] = {{"node_id", "n1"}, {"attempt", 3}};
  auto r = c.one({"qel_agent::runtime", L::Info, "connected", plain});
  EXPECT_EQ(r.extra, c.buffer->id());
  EXPECT_EQ(r.source, "agent/runtime");
  EXPECT_EQ(r.time, "2026-03-01T12:00:05.042Z");
  EXPECT_EQ(r.target, "agent/runtime");
  EXPECT_EQ(r.stream, "");
  EXPECT_EQ(r.level, "info");
  EXPECT_EQ(r.message, "connected");
  EXPECT_EQ(r.fields_json, R"({"node_id":"n1","attempt":3})");
  EXPECT_EQ(r.seq, 0u);
}

// An event is an output line when its stream is stdout or stderr. The stream then moves out of the
// JSON into the record, and a given app names both source and target, with "web 1" written as
// "web_1" and an empty name as "unknown". With any other stream, such as "exit", both fields stay
// in the JSON.
TEST(CaptureLayer, SourcesStreamsAndFieldsJson) {
  const log::Field web[] = {{"app", "web 1"}, {"stream", "stdout"}};
  const log::Field empty_app[] = {{"app", ""}, {"stream", "stderr"}, {"n", 1}};
  const log::Field exit_stream[] = {{"app", "x"}, {"stream", "exit"}};
  const log::Field no_app[] = {{"stream", "stdout"}, {"k", "v"}};
  // A value's text decides its quoting: whole numbers and exactly "true" or "false" go out bare,
  // the rest as strings. So 2.0, printed as 2, is bare, while 1.5, "-" and "True" are quoted.
  const log::Field values[] = {
      {"a", 42},     {"b", -7}, {"c", "007"}, {"d", true},   {"e", "false"}, {"f", 1.5}, {"g", "-"},
      {"h", "True"}, {"i", ""}, {"j", "a b"}, {"k", "x\ny"}, {"l", 2.0},     {"m", 1e21}};
  // A field named "message" replaces the event's own message and is left out of the JSON; of
  // several, the last one wins.
  const log::Field second_message[] = {{"message", "replaced"}, {"message", "last"}};
  const struct {
    std::string_view name;
    log::Event event;
    std::string_view source, target, stream, message, fields_json;
  } cases[] = {
      {"app output",
       {"qel_agent::apps", L::Info, "ready", web},
       "app/web_1",
       "app/web_1",
       "stdout",
       "ready",
       ""},
      {"empty app",
       {"qel_agent::apps", L::Info, "x", empty_app},
       "app/unknown",
       "app/unknown",
       "stderr",
       "x",
       R"({"n":1})"},
      {"not an output line",
       {"qel_agent::apps", L::Info, "exited", exit_stream},
       "agent/runtime",
       "agent/apps",
       "",
       "exited",
       R"({"app":"x","stream":"exit"})"},
      {"output without app",
       {"qel_app::process", L::Debug, "line", no_app},
       "agent/runtime",
       "qel_app::process",
       "stdout",
       "line",
       R"({"k":"v"})"},
      {"value rendering",
       {"qel_agent", L::Warn, "v", values},
       "agent/runtime",
       "agent",
       "",
       "v",
       R"({"a":42,"b":-7,"c":007,"d":true,"e":false,"f":"1.5","g":"-","h":"True","i":"",)"
       R"("j":"a b","k":"x\ny","l":2,"m":1000000000000000000000})"},
      {"message fields",
       {"qel_agent", L::Error, "orig", second_message},
       "agent/runtime",
       "agent",
       "",
       "last",
       ""},
  };
  // Each case gets a fresh Capture, so no record of an earlier case can be mistaken for its own.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Capture c;
    auto r = c.one(t.event);
    EXPECT_EQ(r.source, t.source);
    EXPECT_EQ(r.target, t.target);
    EXPECT_EQ(r.stream, t.stream);
    EXPECT_EQ(r.message, t.message);
    EXPECT_EQ(r.fields_json, t.fields_json);
  }
}

TEST(CaptureLayer, LongTextsAreCutToTheirBound) {
  Capture c;
  const std::string line(1 << 20, 'x');
  // The marker counts towards the bound: its 29 bytes are taken off kMaxEventText, so the kept
  // text and the marker together fill the bound exactly.
  const std::string marker = " \xe2\x80\xa6 [cut from 1048576 bytes]";
  const std::string kept(log::kMaxEventText - marker.size(), 'x');
  const log::Field output[] = {{"app", "web"}, {"stream", "stdout"}};
  auto r = c.one({"qel_agent::apps::converge", L::Info, line, output});
  EXPECT_EQ(r.message, kept + marker);
  EXPECT_EQ(r.fields_json, "");

  // The bound holds for each text by itself: the error field and the message are both cut, and
  // neither uses up the other's room.
  const log::Field error[] = {{"error", line}, {"message", line}};
  r = c.one({"qel_agent::runtime", L::Warn, "", error});
  EXPECT_EQ(r.message, kept + marker);
  EXPECT_EQ(r.fields_json, "{\"error\":\"" + kept + marker + "\"}");
}

TEST(CaptureLayer, LogStreamEventsAreNotCaptured) {
  Capture c;
  // One stream of "log" is enough to drop the event, even when a later stream field says "stdout".
  const log::Field f[] = {{"app", "p"}, {"stream", "log"}, {"stream", "stdout"}};
  c.layer.on_event({"qel_agent::plugin_hub", L::Info, "plugin says", f});
  EXPECT_EQ(c.buffer->total(), 0u);
}

// The filter passes the agent and app targets from debug upwards, and refuses other targets even
// at error.
TEST(CaptureFilter, ComponentTargetsAtDebug) {
  const auto f = capture_filter();
  EXPECT_TRUE(f.enabled("qel_agent::runtime", L::Debug));
  EXPECT_FALSE(f.enabled("qel_agent::runtime", L::Trace));
  EXPECT_TRUE(f.enabled("qel_app::registry", L::Error));
  EXPECT_FALSE(f.enabled("qel_dns", L::Error));
  EXPECT_FALSE(f.enabled("qel_prov", L::Error));
}

// The id names one filling of the buffer. A reset empties it, draws a new id and starts seq at 0
// again, so a seq identifies a record only together with the id in extra.
TEST(LogBuffer, IdIs32HexDigitsAndChangesOnReset) {
  LogBuffer buffer;
  const auto id = buffer.id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  buffer.capture(record("a"));
  buffer.reset();
  EXPECT_NE(buffer.id(), id);
  EXPECT_TRUE(buffer.snapshot().empty());
  buffer.capture(record("b"));
  const auto after = buffer.snapshot();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].seq, 0u);
  EXPECT_EQ(after[0].extra, buffer.id());
}

// The store keeps the newest 2000 records while seq and total go on counting. After 4500 captures
// the first 2500 are gone, and the snapshot runs from seq 2500 to 4499.
TEST(LogBuffer, WrapsAroundAt2000) {
  const struct {
    int captures;
    std::uint64_t first_seq, last_seq;
  } cases[] = {{1, 0, 0}, {1999, 0, 1998}, {2000, 0, 1999}, {2001, 1, 2000}, {4500, 2500, 4499}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.captures);
    LogBuffer buffer;
    for (int i = 0; i < c.captures; ++i) buffer.capture(record(std::to_string(i)));
    const auto snap = buffer.snapshot();
    ASSERT_EQ(snap.size(), std::min<std::size_t>(c.captures, 2000));
    EXPECT_EQ(snap.front().seq, c.first_seq);
    EXPECT_EQ(snap.back().seq, c.last_seq);
    // Each message is the number of its capture, so this shows that record and seq still belong
    // together after the store has wrapped.
    for (std::size_t i = 0; i < snap.size(); ++i) {
      ASSERT_EQ(snap[i].seq, c.first_seq + i);
      ASSERT_EQ(snap[i].message, std::to_string(snap[i].seq));
    }
    EXPECT_EQ(buffer.total(), static_cast<std::uint64_t>(c.captures));
  }
}

TEST(LogBuffer, FollowersGetLaterRecordsInOrderAndSlowOnesLag) {
  LogBuffer buffer;
  buffer.capture(record("before"));
  auto rx = buffer.subscribe();
  // Subscribing brings no backlog: the record captured before it, seq 0, is not delivered.
  EXPECT_TRUE(rx.try_recv().empty);
  for (int i = 0; i < 600; ++i) buffer.capture(record(std::to_string(i)));
  // The first receive after an overrun reports only the number lost. Seq 1 to 88 were pushed out,
  // so the values start at 89.
  auto first = rx.try_recv();
  EXPECT_EQ(first.lagged, 88u);  // 600 sent, 512 held
  for (std::uint64_t seq = 89; seq <= 600; ++seq) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r.value.has_value());
    ASSERT_EQ(r.value->seq, seq);
  }
  EXPECT_TRUE(rx.try_recv().empty);

  buffer.reset();
  buffer.capture(record("after reset"));
  auto r = rx.try_recv();  // a follower stays subscribed across a reset
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value->seq, 0u);
  EXPECT_EQ(r.value->extra, buffer.id());
}

// A follower's start misses no record, and a record of its backlog comes live too only when the
// buffer says it may.
TEST(LogBuffer, AFollowerMissesNothingAndLearnsWhetherARecordMayRepeat) {
  // With no capture under way, the backlog holds what came before the call and the live side only
  // what comes after it, with no overlap.
  LogBuffer quiet;
  quiet.capture(record("before"));
  auto first = quiet.follow();
  EXPECT_FALSE(first.may_repeat);  // the capture was handed on before it returned
  ASSERT_EQ(first.backlog.size(), 1u);
  EXPECT_EQ(first.backlog[0].message, "before");
  EXPECT_TRUE(first.live.try_recv().empty);
  quiet.capture(record("after"));
  EXPECT_EQ(first.live.try_recv().value->message, "after");

  // Followed while other threads capture: 400 records, fewer than the broadcast holds.
  LogBuffer buffer;
  // Staying below the 512 records the broadcast holds matters: a lag would come back without a
  // value and end the draining loop below too early.
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) buffer.capture(record("r"));
    });
  }
  auto following = buffer.follow();
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> backlog;
  for (const auto& r : following.backlog) backlog.insert(r.seq);
  std::set<std::uint64_t> live;
  // All threads have ended by now, so a receive without a value means that nothing is left.
  for (auto r = following.live.try_recv(); r.value; r = following.live.try_recv()) {
    live.insert(r.value->seq);
  }
  std::set<std::uint64_t> both;
  for (std::uint64_t seq = 0; seq < kThreads * kEach; ++seq) {
    ASSERT_TRUE(backlog.contains(seq) || live.contains(seq)) << seq;
    if (backlog.contains(seq) && live.contains(seq)) both.insert(seq);
  }
  // Only this direction can be checked. When may_repeat is set, an overlap is allowed but need not
  // occur, as it depends on how the threads ran.
  if (!following.may_repeat) {
    EXPECT_TRUE(both.empty());
  }
}

TEST(LogBuffer, ConcurrentCapturesAreNeitherTornNorLost) {
  LogBuffer buffer;
  auto rx = buffer.subscribe();
  constexpr int kThreads = 4;
  constexpr int kEach = 400;  // 1600 in all: the whole flood stays in the store's window
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        CapturedLog r;
        r.message = std::to_string(t) + ":" + std::to_string(i);
        // Each thread fills its records with a letter of its own, so thread 2 writes "2:17" beside
        // a hundred times 'c'. A record mixed from two threads would show a letter that does not
        // match its message.
        r.fields_json = std::string(100, static_cast<char>('a' + t));
        buffer.capture(std::move(r));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto snap = buffer.snapshot();
  ASSERT_EQ(snap.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> messages;
  for (std::size_t i = 0; i < snap.size(); ++i) {
    ASSERT_EQ(snap[i].seq, i);
    const char owner = snap[i].message[0];
    ASSERT_EQ(snap[i].fields_json, std::string(100, static_cast<char>('a' + (owner - '0'))));
    messages.insert(snap[i].message);
  }
  // The set drops duplicates, so equal sizes mean that no message was stored twice; with 1600
  // records present, none was lost either.
  EXPECT_EQ(messages.size(), snap.size());
  // The follower lags (capacity 512) but what it gets arrives in seq order.
  std::uint64_t last = 0;
  bool any = false;
  for (auto r = rx.try_recv(); !r.empty; r = rx.try_recv()) {
    // A lag report carries no value but does not mean the end; only empty ends the loop.
    if (!r.value) continue;
    if (any) {
      EXPECT_GT(r.value->seq, last);
    }
    last = r.value->seq;
    any = true;
  }
  // Lagging costs the oldest records, never the newest, so the follower still ends at the last seq
  // stored.
  EXPECT_EQ(last, snap.back().seq);
}

// The format ends in a lone '%', which is refused before any logger is set: even an error event
// stays disabled afterwards.
TEST(InitLogging, BadTimeFormatFailsAndInstallsNothing) {
  log::LogOptions options;
  options.time_format = "%H:%";
  options.format = log::LogFormat::Json;
  auto r = init_logging(options, std::make_shared<LogBuffer>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid --log-time-format \"%H:%\"");
  EXPECT_FALSE(log::enabled("qel_agent", L::Error));
}

// The logger installed here stays for the rest of the process, as the refused second call shows.
TEST(InitLogging, CapturesAndRefusesASecondInstall) {
  auto buffer = std::make_shared<LogBuffer>();
  log::LogOptions options;
  // This level does not limit the capture, which has its own filter: the debug line below still
  // reaches the buffer.
  options.level = L::Error;  // keep the console quiet
  ASSERT_TRUE(init_logging(options, buffer).has_value());
  QEL_DEBUG("qel_agent::state", "captured at debug", {"path", "/x"});
  QEL_TRACE("qel_agent::state", "never captured");
  QEL_ERROR("qel_dns", "not a component");
  const auto snap = buffer->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].message, "captured at debug");
  EXPECT_EQ(snap[0].target, "agent/state");
  auto again = init_logging(options, buffer);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "initialize logging: a global default logger has already been set");
}

}  // namespace
}  // namespace qel::agent
