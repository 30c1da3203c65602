#include "agent/channel/log_stream.h"

#include <gtest/gtest.h>

#include "agent/logs/log_buffer.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "tests/support/eventually.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;

// Long enough that no periodic flush happens during a test: what goes out is decided by the
// batch limits, the levels and the stop signal alone.
constexpr auto kNoTick = std::chrono::hours(1);

CapturedLog record(std::string level, std::string message = "m") {
  CapturedLog r;
  r.source = "agent/runtime";
  r.target = "agent/runtime";
  r.level = std::move(level);
  r.message = std::move(message);
  return r;
}

class LogStreamTest : public ::testing::Test {
 protected:
  LogStreamTest() {
    auto [tx, rx] = rt::queue_channel<v1::ClientFrame>(512);
    out_.emplace(std::move(tx));
    frames_.emplace(std::move(rx));
  }
  ~LogStreamTest() override {
    stop_.cancel();
    frames_.reset();  // a streamer still waiting for room sees the queue closed
    if (task_) static_cast<void>(rt_.block_on(task_->join()));  // waits for its end
  }

  void start(std::chrono::nanoseconds tick = kNoTick) {
    task_.emplace(rt::spawn(rt_.executor(), stream_logs("node-1", buffer_, *out_, stop_, tick)));
    out_.reset();
  }

  void stop() {
    stop_.cancel();
    static_cast<void>(rt_.block_on(task_->join()));  // waits for its end
    task_.reset();
  }

  // The messages of the next LogBatch frame.
  std::vector<std::string> next_batch() {
    auto frame = rt_.block_on(frames_->recv());
    if (!frame) return {"<closed>"};
    EXPECT_TRUE(frame->has_log_batch());
    std::vector<std::string> out;
    for (const auto& r : frame->log_batch().records()) {
      EXPECT_EQ(r.node_id(), "node-1");
      out.push_back(r.message());
    }
    return out;
  }

  rt::Runtime rt_{2};
  std::shared_ptr<LogBuffer> buffer_ = std::make_shared<LogBuffer>();
  std::optional<OutboundSender> out_;
  std::optional<rt::QueueReceiver<v1::ClientFrame>> frames_;
  rt::CancellationToken stop_;
  std::optional<rt::TaskHandle<void>> task_;
};

TEST_F(LogStreamTest, BacklogGoesOutInFullBatchesBeforeLiveRecords) {
  for (int i = 0; i < 1200; ++i) buffer_->capture(record("error", std::to_string(i)));
  start();
  std::vector<std::size_t> sizes;
  std::vector<std::string> all;
  while (all.size() < 1200) {
    auto batch = next_batch();
    sizes.push_back(batch.size());
    all.insert(all.end(), batch.begin(), batch.end());
  }
  // Error records of the backlog do not flush by themselves.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(all[i], std::to_string(i));

  buffer_->capture(record("warn", "live"));
  EXPECT_EQ(next_batch(), std::vector<std::string>{"live"});
}

TEST_F(LogStreamTest, WhatFlushesALiveBatch) {
  const std::string big(600000, 'x');
  buffer_->capture(record("info", "backlog"));
  start();
  // The backlog has gone out: the streamer follows the live records from here.
  EXPECT_EQ(next_batch(), std::vector<std::string>{"backlog"});
  buffer_->capture(record("info", "a"));
  buffer_->capture(record("debug", "b"));
  buffer_->capture(record("warn", "c"));  // goes at once, with what came before
  EXPECT_EQ(next_batch(), (std::vector<std::string>{"a", "b", "c"}));
  buffer_->capture(record("info", "d"));
  buffer_->capture(record("error", "e"));
  EXPECT_EQ(next_batch(), (std::vector<std::string>{"d", "e"}));
  buffer_->capture(record("info", "f"));
  buffer_->capture(record("info", big));  // over the byte limit: at once
  EXPECT_EQ(next_batch(), (std::vector<std::string>{"f", big}));
  buffer_->capture(record("info", "g"));
  stop();  // the final batch
  EXPECT_EQ(next_batch(), std::vector<std::string>{"g"});
}

TEST_F(LogStreamTest, ByteLimitAlsoSplitsTheBacklog) {
  buffer_->capture(record("info", "a"));
  buffer_->capture(record("info", std::string(600000, 'x')));
  buffer_->capture(record("info", "c"));
  start();
  EXPECT_EQ(next_batch().size(), 2u);
  EXPECT_EQ(next_batch(), std::vector<std::string>{"c"});
}

TEST_F(LogStreamTest, PeriodicFlushSendsQuietRecords) {
  buffer_->capture(record("info", "backlog"));
  start(1ms);
  EXPECT_EQ(next_batch(), std::vector<std::string>{"backlog"});
  buffer_->capture(record("info", "quiet"));
  EXPECT_EQ(next_batch(), std::vector<std::string>{"quiet"});
}

TEST_F(LogStreamTest, RecordsAfterAResetAreNotTakenForDoubles) {
  buffer_->capture(record("info", "old-0"));
  buffer_->capture(record("info", "old-1"));
  start();
  EXPECT_EQ(next_batch(), (std::vector<std::string>{"old-0", "old-1"}));
  buffer_->reset();  // seq starts at 0 again, under a new id
  buffer_->capture(record("info", "new-0"));
  buffer_->capture(record("warn", "new-1"));
  EXPECT_EQ(next_batch(), (std::vector<std::string>{"new-0", "new-1"}));
}

TEST_F(LogStreamTest, AFullQueueHoldsTheStreamerBackAndLosesNothing) {
  auto [tx, rx] = rt::queue_channel<v1::ClientFrame>(1);
  ASSERT_EQ(tx.try_send(v1::ClientFrame()), rt::TrySend::Sent);  // the queue is full
  out_.emplace(tx);
  frames_.emplace(std::move(rx));
  buffer_->capture(record("info", "backlog"));
  start();
  ASSERT_TRUE(rt::testing::eventually_blocking([&] { return tx.waiting_senders() == 1; }));
  std::vector<std::string> expected{"backlog"};
  for (int i = 0; i < 300; ++i) {
    buffer_->capture(record("warn", std::to_string(i)));
    expected.push_back(std::to_string(i));
  }
  stop_.cancel();
  EXPECT_FALSE(rt_.block_on(frames_->recv())->has_log_batch());  // the frame that was there
  std::vector<std::string> got;
  for (;;) {
    auto batch = next_batch();
    if (batch == std::vector<std::string>{"<closed>"}) break;
    got.insert(got.end(), batch.begin(), batch.end());
    if (got.size() == expected.size()) break;
  }
  EXPECT_EQ(got, expected);
}

TEST_F(LogStreamTest, AClosedQueueEndsTheStreamer) {
  buffer_->capture(record("info", "backlog"));
  start();
  EXPECT_EQ(next_batch(), std::vector<std::string>{"backlog"});
  frames_.reset();
  buffer_->capture(record("warn", "nowhere"));
  static_cast<void>(rt_.block_on(task_->join()));  // waits for its end
  task_.reset();
}

TEST(BacklogKeys, DropsDoublesOnlyUntilTheBacklogIsPassed) {
  CapturedLog a = record("info"), b = record("info"), c = record("info");
  a.extra = b.extra = c.extra = "id";
  a.seq = 4;
  b.seq = 5;
  c.seq = 6;
  BacklogKeys keys;
  EXPECT_TRUE(keys.insert(a));
  EXPECT_TRUE(keys.insert(b));
  EXPECT_FALSE(keys.insert(b));
  EXPECT_TRUE(keys.is_double(a));  // captured between subscribe and snapshot
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.is_double(b));  // the backlog's newest: nothing later can be a double
  EXPECT_EQ(keys.size(), 0u);
  EXPECT_FALSE(keys.is_double(c));

  CapturedLog other = a;
  other.extra = "after-reset";
  BacklogKeys fresh;
  fresh.insert(a);
  EXPECT_FALSE(fresh.is_double(other));
}

TEST(LogBatchBuilder, CountsTheEightTextsAndCopiesEveryField) {
  CapturedLog r{"ex", "src", "t", "tg", "stdout", "info", "msg", "{}", 9};
  LogBatchBuilder batch;
  push_log_record("node-1", r, batch);
  EXPECT_EQ(batch.bytes, 2u + 3 + 1 + 2 + 6 + 4 + 3 + 2);
  const auto& out = batch.records.at(0);
  EXPECT_EQ(out.node_id(), "node-1");
  EXPECT_EQ(out.extra(), "ex");
  EXPECT_EQ(out.source(), "src");
  EXPECT_EQ(out.time(), "t");
  EXPECT_EQ(out.target(), "tg");
  EXPECT_EQ(out.stream(), "stdout");
  EXPECT_EQ(out.level(), "info");
  EXPECT_EQ(out.message(), "msg");
  EXPECT_EQ(out.fields_json(), "{}");
  EXPECT_EQ(out.seq(), 9u);
}

// A flushed batch keeps no room for its records: otherwise a channel would hold a full batch of
// its backlog for as long as it stays open.
TEST(LogBatchBuilder, AFlushTakesTheRecordsWithTheirRoom) {
  rt::Runtime runtime{2};
  auto [tx, rx] = rt::queue_channel<v1::ClientFrame>(1);
  LogBatchBuilder batch;
  for (const char* message : {"a", "b", "c"})
    push_log_record("node-1", record("info", message), batch);
  EXPECT_FALSE(runtime.block_on(flush_log_batch(batch, tx)));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.bytes, 0u);
  EXPECT_EQ(batch.records.capacity(), 0u);
  auto frame = rx.try_recv();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->log_batch().records_size(), 3);
}

}  // namespace
}  // namespace qel::agent
