// Emitting structured log events: a target (the module, "qel_agent::runtime"), a level, a
// lower-case message and named fields.
//
//   QEL_INFO("qel_agent::runtime", "starting agent", {"data_dir", dir.string()});
//
// The macros test the active filters first: an event nobody listens to costs one cheap check,
// with no formatting and no allocation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/options.h"
#include "rt/result.h"

namespace qel::log {

// Raw bytes as a field value; shown as "[0a ff]".
struct Bytes {
  std::vector<std::uint8_t> data;
};

// A field's value, kept typed so that the JSON outputs keep numbers and booleans.
class Value {
 public:
  using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Bytes>;

  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const Error& e) : v_(e.message()) {}
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(int v) : v_(std::int64_t{v}) {}
  Value(long v) : v_(std::int64_t{v}) {}
  Value(long long v) : v_(std::int64_t{v}) {}
  Value(unsigned v) : v_(std::uint64_t{v}) {}
  Value(unsigned long v) : v_(std::uint64_t{v}) {}
  Value(unsigned long long v) : v_(std::uint64_t{v}) {}
  Value(Bytes v) : v_(std::move(v)) {}

  const Variant& get() const { return v_; }
  // The value as the console text format shows it (floats always with a fraction, exponent
  // form for very large and very small magnitudes).
  std::string to_text() const;
  // The value as the capture shows it: as to_text(), but floats never in exponent form and
  // without a zero fraction.
  std::string to_plain_text() const;

 private:
  Variant v_;
};

struct Field {
  std::string_view name;
  Value value;
};

// One event as the layers see it. A field named "message" replaces `message`; an empty
// message means the event has none.
struct Event {
  std::string_view target;
  LogLevel level;
  std::string_view message;
  std::span<const Field> fields;
};

// True when some installed layer would record an event of this target and level. Costs one
// atomic load and a compare when the level is above everything any filter lets through, and a
// lookup in a per-thread cache otherwise. Thread-safe.
bool enabled(std::string_view target, LogLevel level);

// Delivers one event to the installed layers. Call through the macros below.
void emit(std::string_view target, LogLevel level, std::string_view message,
          std::initializer_list<Field> fields);

}  // namespace qel::log

#define QEL_LOG_EVENT(level, target, message, ...)                   \
  do {                                                               \
    if (::qel::log::enabled((target), (level)))                      \
      ::qel::log::emit((target), (level), (message), {__VA_ARGS__}); \
  } while (0)

#define QEL_ERROR(target, message, ...) \
  QEL_LOG_EVENT(::qel::log::LogLevel::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QEL_WARN(target, message, ...) \
  QEL_LOG_EVENT(::qel::log::LogLevel::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QEL_INFO(target, message, ...) \
  QEL_LOG_EVENT(::qel::log::LogLevel::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QEL_DEBUG(target, message, ...) \
  QEL_LOG_EVENT(::qel::log::LogLevel::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QEL_TRACE(target, message, ...) \
  QEL_LOG_EVENT(::qel::log::LogLevel::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
