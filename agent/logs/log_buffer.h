// The agent's log capture: the most recent events kept in memory, stamped with the buffer id
// and a sequence number, and broadcast to live followers (the log streamer of the channel).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/dispatch.h"
#include "log/filter.h"
#include "log/options.h"
#include "rt/broadcast.h"
#include "rt/result.h"

namespace qel::agent {

struct CapturedLog {
  std::string extra;        // the buffer id when the record was captured
  std::string source;       // "agent/runtime", or "app/" and the sanitised app name
  std::string time;         // UTC, RFC 3339 with milliseconds and "Z"
  std::string target;       // target_label of the event target, or `source` for app output
  std::string stream;       // "stdout" or "stderr" for an app output line, else empty
  std::string level;        // "trace" ... "error"
  std::string message;      // empty when the event has none
  std::string fields_json;  // the other fields as one JSON object, or empty
  std::uint64_t seq = 0;    // within `extra`

  friend bool operator==(const CapturedLog&, const CapturedLog&) = default;
};

// The last 2000 captured records, shared by the logging layer, the runtime and the log
// streamer. Thread-safe; every operation takes one internal lock briefly.
class LogBuffer {
 public:
  static constexpr std::size_t kCapacity = 2000;
  static constexpr std::size_t kBroadcastCapacity = 512;

  // Empty, with a new random id of 32 lower-case hex digits.
  LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Stamps `extra` and `seq`, keeps the record (replacing the oldest once 2000 are held) and
  // passes it to the followers. Records reach followers in `seq` order. The send happens after
  // the lock is released: a follower's wake-up can never run under it (nor log into it).
  void capture(CapturedLog record);

  // Empties the store, restarts `seq` at 0 and draws a new id. Followers stay subscribed.
  void reset();

  // Copies of the retained records, oldest first.
  std::vector<CapturedLog> snapshot() const;

  // Receives every record captured after the call, in `seq` order. A record captured just
  // before it, and still being handed to followers by another thread, may arrive too; the
  // (extra, seq) pair identifies such a double. Slow followers lose the oldest records beyond
  // 512 and are told how many.
  rt::BroadcastReceiver<CapturedLog> subscribe();

  // A new follower's start: subscribe, then snapshot, under one hold of the lock, so that no
  // record is captured in between. A record of the backlog can then arrive live only when it
  // was still being handed to followers at that moment, which `may_repeat` tells.
  struct Following {
    std::vector<CapturedLog> backlog;
    rt::BroadcastReceiver<CapturedLog> live;
    bool may_repeat = false;
  };
  Following follow();

  std::string id() const;
  // Records captured since creation or the last reset.
  std::uint64_t total() const;

 private:
  void send_pending(std::unique_lock<std::mutex>& lock);
  std::vector<CapturedLog> snapshot_locked() const;
  rt::BroadcastReceiver<CapturedLog> subscribe_locked();

  mutable std::mutex mutex_;
  bool broken_ = false;  // an allocation failed under the lock: capture is off for good
  std::string id_;
  std::vector<CapturedLog> records_;
  rt::BroadcastSender<CapturedLog> sender_;
  std::uint64_t next_seq_ = 0;
  std::size_t write_pos_ = 0;
  std::uint64_t total_ = 0;
  // Captured but not yet broadcast; one thread at a time (`sending_`) hands them on in order.
  std::vector<CapturedLog> pending_;
  bool sending_ = false;
  // The batch being sent; only the sending thread touches it. Swapped with `pending_`, so both
  // keep their storage and a capture allocates no vector.
  std::vector<CapturedLog> batch_;
};

// The capture filter: "off" plus each component target at debug.
log::Filter capture_filter();

// Turns each event its filter passes into a CapturedLog in the buffer. App output lines (an
// "app" field and a "stream" of "stdout" or "stderr") get the source "app/" + the sanitised app
// name; events whose first "stream" is "log" are not captured.
class CaptureLayer : public log::Layer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit CaptureLayer(std::shared_ptr<LogBuffer> buffer, Clock clock = {});
  void on_event(const log::Event& event) override;

 private:
  std::shared_ptr<LogBuffer> buffer_;
  Clock clock_;
};

// Installs the process logger: capture into `buffer` (capture filter) and the console on
// standard error (console filter, format from `options`), and routes gRPC's and libprotobuf's
// own log lines into it. Call once per process, before anything logs.
Result<void> init_logging(const log::LogOptions& options, std::shared_ptr<LogBuffer> buffer);

}  // namespace qel::agent
