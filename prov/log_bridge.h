// The provider's own log events as "log" notifications to its host: a logging layer turns
// each event into one LogParams record on a bounded queue, and a task writes each record as
// one notification under the session's writer lock.
//
//   auto bridge = LogBridge::create(256);
//   dispatch->add_layer(*log::parse_filter("info"), bridge.layer);
//   rt::spawn(executor, write_log_notifications(std::move(bridge.records), session));
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/dispatch.h"
#include "prov/log_params.h"
#include "rt/queue.h"

namespace qel::prov {

class PluginSession;

// The fields of one event: its message and every other field as a JSON value, by kind.
class EventFields {
 public:
  // Non-finite values become null.
  void record_f64(std::string_view name, double value);
  void record_i64(std::string_view name, std::int64_t value);
  void record_u64(std::string_view name, std::uint64_t value);
  // 128-bit integers become their decimal digits as a string.
  void record_i128(std::string_view name, __int128 value);
  void record_u128(std::string_view name, unsigned __int128 value);
  void record_bool(std::string_view name, bool value);
  void record_str(std::string_view name, std::string_view value);
  // A value of any other kind, as the logging facility renders it: a string.
  void record_debug(std::string_view name, std::string_view rendering);

  // The "message" field's text (a value that is not a string as its compact JSON); the last
  // one recorded wins.
  const std::optional<std::string>& message() const { return message_; }
  // Every other field in recorded order, repeats included.
  const std::vector<std::pair<std::string, nlohmann::json>>& attributes() const {
    return attributes_;
  }
  // The attributes as an object (of a name given twice the last value), or nothing when
  // there are none.
  std::optional<nlohmann::json> attrs() const;

 private:
  void file(std::string_view name, nlohmann::json value);

  std::optional<std::string> message_;
  std::vector<std::pair<std::string, nlohmann::json>> attributes_;
};

// The event's fields collected by kind; the event's message counts as a "message" field.
EventFields collect_event_fields(const log::Event& event);

// "error", "warn", "info", "debug", "trace": the spellings the host reads.
std::string_view level_text(log::LogLevel level);

// The logging layer: one LogParams per event onto the queue, never waiting. When the queue
// is full the record is dropped and counted.
class LogBridgeLayer : public log::Layer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit LogBridgeLayer(rt::QueueSender<LogParams> queue, Clock clock = {});
  void on_event(const log::Event& event) override;

  std::uint64_t dropped() const { return dropped_.load(); }

  // The record of one event: time as RFC 3339 UTC with milliseconds, level text, message,
  // the target as source, stream "log", the other fields as attrs.
  static LogParams params_of(const log::Event& event, std::chrono::system_clock::time_point now);

 private:
  rt::QueueSender<LogParams> queue_;
  Clock clock_;
  std::atomic<std::uint64_t> dropped_{0};
};

struct LogBridge {
  std::shared_ptr<LogBridgeLayer> layer;  // holds the sending side
  rt::QueueReceiver<LogParams> records;

  // A queue of `capacity` records (0 counts as 1).
  static LogBridge create(std::size_t capacity);
};

// Writes each record as a "log" notification (no id) until the queue ends or a write fails.
boost::asio::awaitable<void> write_log_notifications(rt::QueueReceiver<LogParams> records,
                                                     std::shared_ptr<PluginSession> session);

}  // namespace qel::prov
