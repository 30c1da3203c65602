// Shipping the captured log records up an open channel: the retained backlog first, then the
// live records, grouped into LogBatch frames.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/server/outbound.h"
#include "rt/cancel.h"

namespace qel::agent {

class LogBuffer;
struct CapturedLog;

namespace v1 {
class LogRecord;
}

// A batch is sent as soon as it holds this many records, or this many bytes of text.
inline constexpr std::size_t kLogBatchRecords = 500;
inline constexpr std::uint64_t kLogBatchBytes = 524288;

// The records of the next LogBatch and the saturating sum of their eight text fields' lengths
// (the node id is not counted).
struct LogBatchBuilder {
  std::vector<v1::LogRecord> records;
  std::uint64_t bytes = 0;

  LogBatchBuilder();
  ~LogBatchBuilder();
  LogBatchBuilder(LogBatchBuilder&&) noexcept;
  LogBatchBuilder& operator=(LogBatchBuilder&&) noexcept;

  bool empty() const;
  // Holds kLogBatchRecords records or kLogBatchBytes bytes.
  bool is_full() const;
};

void push_log_record(const std::string& node_id, const CapturedLog& record,
                     LogBatchBuilder& batch);

// Queues the batch as one LogBatch frame (waiting for room) and empties it; nothing for an
// empty batch. True when the queue is closed (the records are then lost).
boost::asio::awaitable<bool> flush_log_batch(LogBatchBuilder& batch, const OutboundSender& out);

// The records already taken from the backlog, to drop their doubles among the first live
// records. Live records arrive in capture order, so once one at or past the backlog's newest
// has arrived no later one can be a double and the keys are let go: the set never holds more
// than the backlog (at most the buffer's 2000 records), however long the channel lives. The
// streamer lets them go as soon as the backlog is out when no backlog record can come live
// (LogBuffer::follow).
class BacklogKeys {
 public:
  // Records a backlog record; false when it was already recorded.
  bool insert(const CapturedLog& record);
  // True when a live record repeats a backlog record.
  bool is_double(const CapturedLog& live);
  std::size_t size() const { return keys_.size(); }

 private:
  using Key = std::tuple<std::string, std::string, std::uint64_t>;  // source, extra, seq
  std::set<Key> keys_;
  std::string newest_extra_;
  std::uint64_t newest_seq_ = 0;
};

// The task run_channel starts for each open channel. Sends the backlog, then follows the live
// records: "warn" and "error" records and full batches go at once, others with the periodic
// flush. Ends once `stop` is cancelled, with a final batch of what is ready then; when the queue
// is closed; or when the buffer's broadcast closes. Emits no events.
boost::asio::awaitable<void> stream_logs(
    std::string node_id, std::shared_ptr<LogBuffer> buffer, OutboundSender out,
    rt::CancellationToken stop,
    std::chrono::nanoseconds flush_interval = std::chrono::milliseconds(250));

}  // namespace qel::agent
