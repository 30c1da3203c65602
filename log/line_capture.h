// An in-memory store of recent log lines with a live broadcast and a query. The agent keeps
// its own capture (agent/logcap.h); this store serves the product's other programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/broadcast.h"

namespace qel::log {

struct LogLine {
  std::string target;
  std::string level;  // "error", "warn", "info", "debug", or another text
  std::string message;
  std::string fields_json;
  std::chrono::system_clock::time_point time;  // UTC
};

// A shared handle: copies share one store. Thread-safe.
class LogCapture {
 public:
  static constexpr std::size_t kDefaultRetained = 2048;
  static constexpr std::size_t kDefaultBroadcastCapacity = 512;
  static constexpr std::size_t kTailLines = 200;

  // Keeps the last `retained` lines (0 counts as 1) and broadcasts each new one with room for
  // `broadcast_capacity` (0 counts as 1) unread lines per follower.
  LogCapture(std::size_t retained = kDefaultRetained,
             std::size_t broadcast_capacity = kDefaultBroadcastCapacity);

  std::size_t retained() const;
  // Stores the line (dropping the oldest beyond `retained`) and broadcasts it.
  void push(LogLine line);
  rt::BroadcastReceiver<LogLine> subscribe() const;

  // Lines of level error, warn and info (and debug when `with_debug`), oldest first. With a
  // window (seconds, not 0): those not older than now minus the window. Without one: the last
  // 200 of them, or all when `mode` is "head". `now` is injectable for tests.
  std::vector<LogLine> query(
      std::string_view mode, std::uint64_t window_secs, bool with_debug,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

 private:
  struct State {
    explicit State(std::size_t capacity) : sender(rt::broadcast_channel<LogLine>(capacity).first) {}
    rt::BroadcastSender<LogLine> sender;
    std::size_t retained = 1;
    mutable std::mutex mutex;
    std::deque<LogLine> lines;
  };
  std::shared_ptr<State> state_;
};

// "LogCapture { retained: 2048 }".
std::string to_string(const LogCapture& capture);

// {"a":"2","b":"3"} from (b, 1), (a, 2), (b, 3): ordered by name, the last of equal names wins,
// every value a JSON string; no pairs give the empty text.
std::string fields_to_json(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qel::log
