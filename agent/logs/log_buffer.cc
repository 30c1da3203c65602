/*
 * Keeps recent log events in a ring and hands them to live followers. An event that passes the
 * capture filter reaches `CaptureLayer::on_event`, which flattens it into a text record and calls
 * `capture`; there it gets its id and sequence number, enters the ring and joins a queue. One
 * thread at a time empties that queue into the broadcast channel with the mutex released, so order
 * holds without sending under the lock. `init_logging` installs the dispatcher before the library
 * bridge asks which levels are enabled.
 */
#include "agent/logs/log_buffer.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <random>

#include "agent/logs/library_logs.h"
#include "app/names.h"
#include "log/console.h"
#include "log/cut_text.h"
#include "log/directives.h"
#include "log/escape.h"
#include "log/target_label.h"
#include "log/time_format.h"

namespace qel::agent {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string new_buffer_id() {
  std::random_device os;
  const auto draw = [&] { return (std::uint64_t{os()} << 32) | os(); };
  const std::uint64_t first = draw();
  const std::uint64_t second = draw();
  return fmt::format("{:016x}{:016x}", first, second);
}

// Bare when "true", "false" or an optional "-" and one or more ASCII digits; else a string.
bool is_bare_json(std::string_view v) {
  // The text decides, not the field's type: -5 and a string field holding 42 come out bare, while
  // a lone minus, 1.5 and the empty string are quoted.
  if (v == "true" || v == "false") return true;
  if (v.starts_with('-')) v.remove_prefix(1);
  return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

LogBuffer::LogBuffer()
    : id_(new_buffer_id()), sender_(rt::broadcast_channel<CapturedLog>(kBroadcastCapacity).first) {
  records_.reserve(kCapacity);
}

void LogBuffer::capture(CapturedLog record) {
  std::unique_lock lock(mutex_);
  if (broken_) return;
  try {
    record.extra = id_;
    record.seq = next_seq_;
    // Stops at the largest value instead of wrapping to 0, which would repeat numbers under the
    // same id.
    if (next_seq_ != kMax) ++next_seq_;
    if (records_.size() == kCapacity) {
      records_[write_pos_] = record;
    } else {
      records_.push_back(record);
    }
    // Also advances while the ring is filling, so after record 2000 it is back at 0, the slot of
    // the oldest record; record 2001 replaces that one and leaves slot 1 as the oldest.
    write_pos_ = (write_pos_ + 1) % kCapacity;
    if (total_ != kMax) ++total_;
    pending_.push_back(std::move(record));
  } catch (...) {
    broken_ = true;
    records_.clear();
    pending_.clear();
    return;
  }
  if (sending_) return;  // the thread that is sending passes this one on, in order
  sending_ = true;
  send_pending(lock);
}

// Entered with the lock held and `sending_` set; returns with the lock held. The queue is checked
// again after each batch because other threads may have added records meanwhile. `sending_` is
// cleared under the same hold as the last empty check, so no record is left without a sender.
void LogBuffer::send_pending(std::unique_lock<std::mutex>& lock) {
  while (!pending_.empty()) {
    batch_.swap(pending_);
    lock.unlock();
    for (auto& record : batch_) sender_.send(std::move(record));
    batch_.clear();
    lock.lock();
  }
  sending_ = false;
}

void LogBuffer::reset() {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  records_.clear();
  // The write position must return to 0 with the records, because refilling appends from index 0.
  // Records still queued for followers are left alone and keep the old id.
  next_seq_ = 0;
  write_pos_ = 0;
  total_ = 0;
  id_ = new_buffer_id();
}

std::vector<CapturedLog> LogBuffer::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_locked();
}

std::vector<CapturedLog> LogBuffer::snapshot_locked() const {
  std::vector<CapturedLog> out;
  if (broken_) return out;
  out.reserve(records_.size());
  if (records_.size() == kCapacity && total_ >= kCapacity) {
    // The ring is full, so `write_pos_` marks the oldest record: at 3, slots 3 to 1999 come first,
    // then 0 to 2.
    out.insert(out.end(), records_.begin() + static_cast<std::ptrdiff_t>(write_pos_),
               records_.end());
    out.insert(out.end(), records_.begin(),
               records_.begin() + static_cast<std::ptrdiff_t>(write_pos_));
  } else {
    out = records_;
  }
  return out;
}

rt::BroadcastReceiver<CapturedLog> LogBuffer::subscribe() {
  std::lock_guard lock(mutex_);
  return subscribe_locked();
}

rt::BroadcastReceiver<CapturedLog> LogBuffer::subscribe_locked() {
  if (broken_) {
    // A receiver whose sender is already gone: its first receive reports a closed channel.
    return rt::broadcast_channel<CapturedLog>(1).second;
  }
  return sender_.subscribe();
}

LogBuffer::Following LogBuffer::follow() {
  std::lock_guard lock(mutex_);
  auto live = subscribe_locked();
  return {snapshot_locked(), std::move(live), sending_};
}

std::string LogBuffer::id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

std::uint64_t LogBuffer::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

log::Filter capture_filter() {
  std::string text = "off";
  for (auto target : log::kComponentTargets) text += fmt::format(",{}=debug", target);
  auto filter = log::parse_filter(text);
  if (!filter) std::abort();  // "capture log filter is valid": the text is fixed
  return std::move(*filter);
}

CaptureLayer::CaptureLayer(std::shared_ptr<LogBuffer> buffer, Clock clock)
    : buffer_(std::move(buffer)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

void CaptureLayer::on_event(const log::Event& event) {
  CapturedLog record;
  record.time = log::rfc3339_millis_utc(clock_());
  record.level = log::level_name(event.level);

  // Text values are looked at where they are; only other kinds are rendered into `owned`, and
  // a text cut to its bound is built in `cut`.
  struct Pair {
    std::string_view name;
    std::string_view value;
    std::string owned;
    std::string cut;
  };
  const auto text_of = [](const log::Value& value, std::string& owned,
                          std::string& cut) -> std::string_view {
    if (const auto* s = std::get_if<std::string>(&value.get())) return log::cut_text(*s, cut);
    owned = value.to_plain_text();
    return log::cut_text(owned, cut);
  };
  std::string owned_message;
  std::string cut_message;
  std::string_view message = log::cut_text(event.message, cut_message);
  std::vector<Pair> pairs;
  // `value` may view the `owned` or `cut` text inside its own Pair, and a short string's
  // characters move with the Pair, so growth would break these views too.
  pairs.reserve(event.fields.size());
  const std::string_view* app = nullptr;
  const std::string_view* stream = nullptr;
  for (const auto& field : event.fields) {
    if (field.name == "message") {
      // A field named message replaces the event's own text, and the last such field wins; for app
      // and stream the first one counts.
      message = text_of(field.value, owned_message, cut_message);
      continue;
    }
    Pair& pair = pairs.emplace_back(field.name);
    pair.value = text_of(field.value, pair.owned, pair.cut);
    if (field.name == "app" && !app) app = &pair.value;
    if (field.name == "stream" && !stream) stream = &pair.value;
  }
  // `pairs` never reallocates after the reserve, so the pointers above stay valid.
  if (stream && *stream == "log") return;

  std::optional<std::string> app_name;
  if (app) {
    app_name = app::sanitize_name(*app);
    if (app_name->empty()) app_name = "unknown";
  }
  const bool output_line = stream && (*stream == "stdout" || *stream == "stderr");
  if (output_line) record.stream = *stream;
  if (output_line && app_name) {
    record.source = "app/";
    record.source += *app_name;
    record.target = record.source;
  } else {
    record.source = "agent/runtime";
    record.target = log::target_label(event.target);
  }

  std::string& json = record.fields_json;
  for (const auto& [name, value, owned, cut] : pairs) {
    // Both are left out even when no app was named. An output line with app=web, stream=stdout and
    // n=3 gives {"n":3}; when no field remains, the text stays empty rather than {}.
    if (output_line && (name == "app" || name == "stream")) continue;
    json += json.empty() ? '{' : ',';
    log::append_json_string(json, name, log::JsonEscape::Capture);
    json += ':';
    if (is_bare_json(value)) {
      json += value;
    } else {
      log::append_json_string(json, value, log::JsonEscape::Capture);
    }
  }
  if (!json.empty()) json += '}';
  record.message = message;
  buffer_->capture(std::move(record));
}

Result<void> init_logging(const log::LogOptions& options, std::shared_ptr<LogBuffer> buffer) {
  // Both options are parsed before anything is installed, so a bad one returns its error with the
  // global logger unchanged.
  auto items = log::parse_time_format(options.time_format);
  if (!items) return std::unexpected(items.error());
  auto console = log::console_filter(options);
  if (!console) return std::unexpected(console.error());
  auto dispatch = std::make_shared<log::Dispatch>();
  dispatch->add_layer(capture_filter(), std::make_shared<CaptureLayer>(std::move(buffer)));
  dispatch->add_layer(std::move(*console), log::make_console_layer(options, std::move(*items)));
  auto installed = log::set_global_default(std::move(dispatch));
  if (!installed) return std::unexpected(installed.error().prefixed("initialize logging"));
  bridge_library_logs();
  return {};
}

}  // namespace qel::agent
