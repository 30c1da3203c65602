/*
 * Carries log events of this process to a plugin session as notifications. LogBridgeLayer turns
 * each event into a self-contained LogParams on the logging side and offers it to a bounded queue,
 * counting those the queue does not take. The coroutine write_log_notifications takes records from
 * the other end and writes them one after another. LogBridge::create makes both ends together; the
 * receiver it returns is what the coroutine needs.
 */
#include "prov/log_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <variant>

#include "prov/messages.h"
#include "prov/plugin_session.h"
#include "rt/utf8.h"

namespace qel::prov {
namespace {

// Digits come out lowest first and are reversed at the end, the sign included: -12 is built as
// "21-". The do-while makes zero give "0" and not an empty text.
std::string decimal(unsigned __int128 value, bool negative) {
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  if (negative) digits += '-';
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string rfc3339_millis(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  // Flooring keeps the millisecond part between 0 and 999 for times before 1970 too. The seconds
  // text is copied into out before the buffer is reused for the fraction.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(buffer, n);
  std::snprintf(buffer, sizeof buffer, ".%03dZ", static_cast<int>((ms - seconds).count()));
  out += buffer;
  return out;
}

// Texts from anywhere in the provider: made valid UTF-8 so that the notification can be
// written at all.
nlohmann::json text_value(std::string_view text) {
  if (rt::is_valid_utf8(text)) return nlohmann::json(std::string(text));
  return nlohmann::json(rt::lossy_utf8(text));
}

}  // namespace

// Sorts a value by name: "message" becomes the event's text, a later one replacing an earlier one,
// and other names become attributes. A message that is not a string is kept as its JSON text, so
// the number 42 gives "42".
void EventFields::file(std::string_view name, nlohmann::json value) {
  if (name == "message") {
    if (value.is_string()) {
      message_ = value.get<std::string>();
    } else {
      // The replace handler keeps dump from throwing on invalid UTF-8; indent -1 keeps the text on
      // one line.
      message_ = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return;
  }
  attributes_.emplace_back(std::string(name), std::move(value));
}

void EventFields::record_f64(std::string_view name, double value) {
  // JSON has no NaN or infinity, so those become an explicit null and the field name is still
  // reported.
  file(name, std::isfinite(value) ? nlohmann::json(value) : nlohmann::json());
}

void EventFields::record_i64(std::string_view name, std::int64_t value) {
  file(name, nlohmann::json(value));
}

void EventFields::record_u64(std::string_view name, std::uint64_t value) {
  file(name, nlohmann::json(value));
}

// Sent as a decimal string, because the JSON library's integers hold 64 bits.
void EventFields::record_i128(std::string_view name, __int128 value) {
  const bool negative = value < 0;
  // The magnitude of the smallest value does not fit the signed type: negate unsigned.
  using Unsigned = unsigned __int128;
  const Unsigned magnitude =
      negative ? Unsigned{0} - static_cast<Unsigned>(value) : static_cast<Unsigned>(value);
  file(name, nlohmann::json(decimal(magnitude, negative)));
}

void EventFields::record_u128(std::string_view name, unsigned __int128 value) {
  file(name, nlohmann::json(decimal(value, false)));
}

void EventFields::record_bool(std::string_view name, bool value) {
  file(name, nlohmann::json(value));
}

void EventFields::record_str(std::string_view name, std::string_view value) {
  file(name, text_value(value));
}

void EventFields::record_debug(std::string_view name, std::string_view rendering) {
  file(name, text_value(rendering));
}

// Duplicate names are kept while recording and settled here, where the last one wins. No
// attributes give nullopt, not an empty object.
std::optional<nlohmann::json> EventFields::attrs() const {
  if (attributes_.empty()) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : attributes_) out[name] = value;
  return out;
}

EventFields collect_event_fields(const log::Event& event) {
  EventFields fields;
  // The event's own message goes in first, so that a field named "message" can replace it.
  if (!event.message.empty()) fields.record_str("message", event.message);
  for (const auto& field : event.fields) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            fields.record_str(field.name, v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            fields.record_i64(field.name, v);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            fields.record_u64(field.name, v);
          } else if constexpr (std::is_same_v<T, double>) {
            fields.record_f64(field.name, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            fields.record_bool(field.name, v);
          } else {
            // Of the variant's types only Bytes reaches this branch, and it is sent as text such
            // as "[0a ff]".
            fields.record_debug(field.name, field.value.to_text());
          }
        },
        field.value.get());
  }
  return fields;
}

std::string_view level_text(log::LogLevel level) {
  switch (level) {
    case log::LogLevel::Error: return "error";
    case log::LogLevel::Warn: return "warn";
    case log::LogLevel::Info: return "info";
    case log::LogLevel::Debug: return "debug";
    case log::LogLevel::Trace: return "trace";
  }
  // Reached only by a value outside the enumerators. Having no default lets the compiler warn when
  // a new level lacks a case.
  return "info";
}

LogBridgeLayer::LogBridgeLayer(rt::QueueSender<LogParams> queue, Clock clock)
    : queue_(std::move(queue)), clock_(std::move(clock)) {
  // An empty clock means the system clock, so on_event can call clock_ without testing it.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// Copies or renders everything into owned strings and JSON, since the event holds only views and
// the record is read later from the queue.
LogParams LogBridgeLayer::params_of(const log::Event& event,
                                    std::chrono::system_clock::time_point now) {
  EventFields fields = collect_event_fields(event);
  LogParams params;
  params.time = rfc3339_millis(now);
  params.level = std::string(level_text(event.level));
  params.msg = fields.message().value_or(std::string());
  params.source = std::string(event.target);
  params.stream = "log";
  params.attrs = fields.attrs();
  return params;
}

void LogBridgeLayer::on_event(const log::Event& event) {
  // A record that is not sent is counted and not retried.
  if (queue_.try_send(params_of(event, clock_())) != rt::TrySend::Sent) {
    dropped_.fetch_add(1);
  }
}

LogBridge LogBridge::create(std::size_t capacity) {
  // A capacity of 0 is raised to 1.
  auto [tx, rx] = rt::queue_channel<LogParams>(std::max<std::size_t>(capacity, 1));
  return {std::make_shared<LogBridgeLayer>(std::move(tx)), std::move(rx)};
}

// Both parameters are taken by value, so the coroutine frame owns them across suspensions and
// keeps the session alive while it runs.
boost::asio::awaitable<void> write_log_notifications(rt::QueueReceiver<LogParams> records,
                                                     std::shared_ptr<PluginSession> session) {
  for (;;) {
    auto record = co_await records.recv();
    // An empty result ends the loop, as does the first failed write below; after that this
    // coroutine writes no further records.
    if (!record) co_return;
    RpcMessage notification{.jsonrpc = "2.0", .method = std::string(kMethodLog),
                            .params = log_params_to_value(*record)};
    // Not logged: the report would come back here as one more record to write.
    auto written = co_await session->write_message(notification);
    if (!written) co_return;
  }
}

}  // namespace qel::prov
