/*
 * Checks a bounded in-memory store of log lines: what it keeps, which lines a query selects by
 * end, age and level, and what a subscriber receives. The last test covers the JSON text made from
 * an event's fields.
 */
#include "log/line_capture.h"

#include <gtest/gtest.h>

namespace qel::log {
namespace {

using namespace std::chrono;

const system_clock::time_point kNow = sys_seconds{seconds{1772366405}};

LogLine line(std::string level, std::string message, system_clock::time_point t = kNow) {
  return {"t", std::move(level), std::move(message), "", t};
}

TEST(LogCapture, QueryWindowModeAndLevels) {
  LogCapture capture(1000, 8);
  for (int i = 0; i < 500; ++i) {
    capture.push(line("info", std::to_string(i), kNow - seconds(500 - i)));
    // Stamped kNow, so trace lines are missing from the results because of their level, not their
    // age.
    capture.push(line("trace", "t"));
    capture.push(line("debug", "d", kNow - seconds(500 - i)));
  }
  // 1500 lines pushed into 1000: the first 500 are gone (167 of them info).
  auto tail = capture.query("tail", 0, false, kNow);
  // Without a window, tail stops at the last 200 info lines, 300 to 499.
  ASSERT_EQ(tail.size(), 200u);
  EXPECT_EQ(tail.back().message, "499");
  EXPECT_EQ(tail.front().message, "300");
  auto head = capture.query("head", 0, false, kNow);
  EXPECT_EQ(head.size(), 333u);
  EXPECT_EQ(head.front().message, "167");
  auto window = capture.query("tail", 250, false, kNow);
  EXPECT_EQ(window.size(), 250u);  // more than 200 within the window
  EXPECT_EQ(window.front().message, "250");
  // The flag adds the 334 debug lines still kept to the 333 info lines.
  EXPECT_EQ(capture.query("head", 0, true, kNow).size(), 667u);
  for (const auto& l : capture.query("head", 0, true, kNow)) EXPECT_NE(l.level, "trace");
}

TEST(LogCapture, SubscriberSeesLinesPushedAfterSubscribing) {
  LogCapture capture;
  capture.push(line("info", "before"));
  auto rx = capture.subscribe();
  capture.push(line("warn", "after"));
  auto r = rx.try_recv();
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value->message, "after");
  EXPECT_TRUE(rx.try_recv().empty);
}

TEST(LogCapture, DefaultsAndDebugForm) {
  EXPECT_EQ(to_string(LogCapture()), "LogCapture { retained: 2048 }");
  // A capacity of zero is raised to one.
  EXPECT_EQ(LogCapture(0, 0).retained(), 1u);
}

TEST(FieldsToJson, OrderedByNameLastWins) {
  EXPECT_EQ(fields_to_json({{"b", "1"}, {"a", "2"}, {"b", "3"}}), R"({"a":"2","b":"3"})");
  // No fields give empty text, not "{}".
  EXPECT_EQ(fields_to_json({}), "");
  EXPECT_EQ(fields_to_json({{"k", "x\"\n\b\x1f"}}), R"({"k":"x\"\n\b\u001f"})");
}

}  // namespace
}  // namespace qel::log
