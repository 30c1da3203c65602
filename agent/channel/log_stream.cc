#include "agent/channel/log_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <utility>

#include "agent/logs/log_buffer.h"
#include "proto/agent.pb.h"
#include "rt/time.h"

namespace qel::agent {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The batch's records as one LogBatch frame. The batch is left empty, without their storage:
// otherwise it would keep room for a full batch of the backlog for the channel's life.
v1::ClientFrame take_log_batch_frame(LogBatchBuilder& batch) {
  std::vector<v1::LogRecord> records = std::exchange(batch.records, {});
  batch.bytes = 0;
  v1::ClientFrame frame;
  auto* out = frame.mutable_log_batch()->mutable_records();
  out->Reserve(static_cast<int>(records.size()));
  for (auto& r : records) out->Add(std::move(r));
  return frame;
}

}  // namespace

LogBatchBuilder::LogBatchBuilder() = default;
LogBatchBuilder::~LogBatchBuilder() = default;
LogBatchBuilder::LogBatchBuilder(LogBatchBuilder&&) noexcept = default;
LogBatchBuilder& LogBatchBuilder::operator=(LogBatchBuilder&&) noexcept = default;

bool LogBatchBuilder::empty() const { return records.empty(); }
bool LogBatchBuilder::is_full() const {
  return records.size() >= kLogBatchRecords || bytes >= kLogBatchBytes;
}

void push_log_record(const std::string& node_id, const CapturedLog& record,
                     LogBatchBuilder& batch) {
  for (const std::string* text : {&record.extra, &record.source, &record.time, &record.target,
                                  &record.stream, &record.level, &record.message,
                                  &record.fields_json}) {
    batch.bytes = saturating_add(batch.bytes, text->size());
  }
  v1::LogRecord& r = batch.records.emplace_back();
  r.set_node_id(node_id);
  r.set_source(record.source);
  r.set_extra(record.extra);
  r.set_seq(record.seq);
  r.set_time(record.time);
  r.set_target(record.target);
  r.set_stream(record.stream);
  r.set_level(record.level);
  r.set_message(record.message);
  r.set_fields_json(record.fields_json);
}

boost::asio::awaitable<bool> flush_log_batch(LogBatchBuilder& batch, const OutboundSender& out) {
  if (batch.empty()) co_return false;
  v1::ClientFrame frame = take_log_batch_frame(batch);
  co_return !co_await out.send(std::move(frame));
}

bool BacklogKeys::insert(const CapturedLog& record) {
  if (!keys_.emplace(record.source, record.extra, record.seq).second) return false;
  newest_extra_ = record.extra;
  newest_seq_ = record.seq;
  return true;
}

bool BacklogKeys::is_double(const CapturedLog& live) {
  if (keys_.empty()) return false;
  const bool hit = keys_.contains(Key(live.source, live.extra, live.seq));
  if (live.extra == newest_extra_ && live.seq >= newest_seq_) keys_.clear();
  return hit;
}

namespace {

// Batches the backlog, sending each full batch, and records its keys in `seen`. The backlog
// goes with this call. True when the queue is closed.
boost::asio::awaitable<bool> batch_backlog(const std::string& node_id,
                                           std::vector<CapturedLog> backlog, BacklogKeys& seen,
                                           LogBatchBuilder& batch, const OutboundSender& out) {
  for (const CapturedLog& record : backlog) {
    if (!seen.insert(record)) continue;
    push_log_record(node_id, record, batch);
    if (batch.is_full() && co_await flush_log_batch(batch, out)) co_return true;
  }
  co_return false;
}

}  // namespace

boost::asio::awaitable<void> stream_logs(std::string node_id, std::shared_ptr<LogBuffer> buffer,
                                         OutboundSender out, rt::CancellationToken stop,
                                         std::chrono::nanoseconds flush_interval) {
  namespace asio = boost::asio;
  LogBuffer::Following following = buffer->follow();
  buffer.reset();
  auto& live = following.live;

  BacklogKeys seen;
  LogBatchBuilder batch;
  if (co_await batch_backlog(node_id, std::move(following.backlog), seen, batch, out)) co_return;
  if (co_await flush_log_batch(batch, out)) co_return;
  // Unless a backlog record may still come live, the keys have served.
  if (!following.may_repeat) seen = BacklogKeys();

  auto take_live = [&](const CapturedLog& record) {
    if (seen.is_double(record)) return false;
    push_log_record(node_id, record, batch);
    return true;
  };

  // The flush of the backlog just done stands for the periodic flush that would be due now.
  auto next_tick = Clock::now() + flush_interval;
  for (;;) {
    // A parallel group rather than `||`: a record the receiver took while another branch won
    // comes back here instead of being dropped with the loser's result.
    auto executor = co_await asio::this_coro::executor;
    const auto wait = std::max<Clock::duration>(next_tick - Clock::now(), Clock::duration::zero());
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, rt::sleep_for(wait), asio::deferred),
        asio::co_spawn(executor, stop.cancelled(), asio::deferred),
        asio::co_spawn(executor, live.recv(), asio::deferred));
    auto [order, ticked, stopped, received, r] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    if (!received) {
      if (r.closed) co_return;  // the records in the batch are not sent
      // Records lost to a slow follower (r.lagged) are skipped.
      if (r.value && take_live(*r.value)) {
        const bool urgent = r.value->level == "warn" || r.value->level == "error";
        if ((urgent || batch.is_full()) && co_await flush_log_batch(batch, out)) co_return;
      }
    }
    if (!stopped) {
      // What is ready now goes into one last batch, whatever its size.
      for (;;) {
        auto ready = live.try_recv();
        if (!ready.value) break;
        take_live(*ready.value);
      }
      co_await flush_log_batch(batch, out);
      co_return;
    }
    if (!ticked) {
      next_tick = std::max(next_tick + flush_interval, Clock::now());
      if (co_await flush_log_batch(batch, out)) co_return;
    }
  }
}

}  // namespace qel::agent
