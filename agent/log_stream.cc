/*
 * Sends captured log records to the server in batches: first the buffered backlog, then live
 * records until the stream is stopped, the source closes or a send fails. The live subscription is
 * taken before the snapshot, so a record can turn up in both; BacklogKeys remembers the backlog
 * and filters out the live repeats. Records gather in one LogBatchBuilder, which is flushed when
 * full, on a timer tick, or at once for warnings and errors.
 */
#include "agent/log_stream.h"

#include <boost/asio/this_coro.hpp>
#include <limits>
#include <variant>

#include "agent/logcap.h"
#include "proto/agent.pb.h"
#include "rt/time.h"

namespace qel::agent {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above `a`, because a + b itself could wrap and make a huge batch
  // look small.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

LogBatchBuilder::LogBatchBuilder() = default;
LogBatchBuilder::~LogBatchBuilder() = default;
LogBatchBuilder::LogBatchBuilder(LogBatchBuilder&&) noexcept = default;
LogBatchBuilder& LogBatchBuilder::operator=(LogBatchBuilder&&) noexcept = default;

bool LogBatchBuilder::empty() const { return records.empty(); }
// Checked after a record is added, so a batch can exceed the byte limit by its last record.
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

// The result is true when the send failed and the caller should end the stream. An empty batch
// sends no frame and gives false.
boost::asio::awaitable<bool> flush_log_batch(LogBatchBuilder& batch, const OutboundSender& out) {
  if (batch.empty()) co_return false;
  v1::ClientFrame frame;
  auto* records = frame.mutable_log_batch()->mutable_records();
  records->Reserve(static_cast<int>(batch.records.size()));
  for (auto& r : batch.records) records->Add(std::move(r));
  // Moved-from records are dropped before the wait, leaving the batch ready for reuse.
  batch.records.clear();
  batch.bytes = 0;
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
  // Once the live side reaches the last backlog record, no more repeats are expected and the keys
  // can go. With a backlog of 5, 6, 7 under one `extra`, live 6 is a repeat, live 7 is a repeat
  // and clears the set, and 8 passes at once. `hit` is worked out first, or 7 would be sent twice.
  if (live.extra == newest_extra_ && live.seq >= newest_seq_) keys_.clear();
  return hit;
}

boost::asio::awaitable<void> stream_logs(std::string node_id, std::shared_ptr<LogBuffer> buffer,
                                         OutboundSender out,
                                         rt::OneshotReceiver<StopLogStream> stop,
                                         std::chrono::nanoseconds flush_interval) {
  using rt::operator||;
  // Subscribing first: a record captured in between is in both, never in neither.
  auto live = buffer->subscribe();
  std::vector<CapturedLog> backlog = buffer->snapshot();
  buffer.reset();

  BacklogKeys seen;
  LogBatchBuilder batch;
  for (const CapturedLog& record : backlog) {
    if (!seen.insert(record)) continue;
    push_log_record(node_id, record, batch);
    if (batch.is_full() && co_await flush_log_batch(batch, out)) co_return;
  }
  backlog = {};
  if (co_await flush_log_batch(batch, out)) co_return;

  auto take_live = [&](const CapturedLog& record) {
    if (seen.is_double(record)) return false;
    push_log_record(node_id, record, batch);
    return true;
  };

  auto next_tick = Clock::now();  // the first tick is due at once
  for (;;) {
    const auto wait = next_tick - Clock::now();
    auto event = co_await (rt::sleep_for(wait > Clock::duration::zero() ? wait
                                                                        : Clock::duration::zero()) ||
                           stop.recv() || live.recv());
    if (event.index() == 0) {
      // Missed ticks are not made up one by one. At a 100 ms interval, a tick due at 0 but handled
      // at 250 sets the next to 250, then 350.
      next_tick = std::max(next_tick + flush_interval, Clock::now());
      if (co_await flush_log_batch(batch, out)) co_return;
    } else if (event.index() == 1) {
      // Stopped: what is ready now goes into one last batch, whatever its size.
      for (;;) {
        auto r = live.try_recv();
        if (!r.value) break;
        take_live(*r.value);
      }
      co_await flush_log_batch(batch, out);
      co_return;
    } else {
      auto r = std::get<2>(std::move(event));
      if (r.closed) co_return;
      if (!r.value) continue;  // records lost to a slow follower are skipped
      if (!take_live(*r.value)) continue;
      // Other levels wait for the next tick or a full batch.
      const bool urgent = r.value->level == "warn" || r.value->level == "error";
      if ((urgent || batch.is_full()) && co_await flush_log_batch(batch, out)) co_return;
    }
  }
}

}  // namespace qel::agent
