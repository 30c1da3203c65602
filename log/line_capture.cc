/*
 * Keeps recent log lines in a bounded queue and passes new ones on to live followers. Copies of a
 * handle share one State: push trims, stores and broadcasts under its mutex, and query copies
 * matching lines out under the same mutex, so later pushes cannot change a result.
 */
#include "log/line_capture.h"

#include <fmt/format.h>

#include <map>

#include "log/escape.h"

namespace qel::log {

LogCapture::LogCapture(std::size_t retained, std::size_t broadcast_capacity)
    : state_(std::make_shared<State>(broadcast_capacity == 0 ? 1 : broadcast_capacity)) {
  state_->retained = retained == 0 ? 1 : retained;
}

std::size_t LogCapture::retained() const { return state_->retained; }

void LogCapture::push(LogLine line) {
  std::lock_guard lock(state_->mutex);
  // The queue starts empty and grows by one line per push, and retained is at least 1, so equality
  // is enough to hold the limit.
  if (state_->lines.size() == state_->retained) state_->lines.pop_front();
  state_->lines.push_back(line);
  state_->sender.send(std::move(line));
}

rt::BroadcastReceiver<LogLine> LogCapture::subscribe() const { return state_->sender.subscribe(); }

std::vector<LogLine> LogCapture::query(std::string_view mode, std::uint64_t window_secs,
                                       bool with_debug,
                                       std::chrono::system_clock::time_point now) const {
  const bool windowed = window_secs != 0;
  const auto cutoff = now - std::chrono::seconds(windowed ? window_secs : 0);
  std::vector<LogLine> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& line : state_->lines) {
    const bool level_ok = line.level == "error" || line.level == "warn" || line.level == "info" ||
                          (with_debug && line.level == "debug");
    if (!level_ok || (windowed && line.time < cutoff)) continue;
    out.push_back(line);
  }
  // The level filter has already run, so skipped debug lines do not use up the 200: of 250 matches
  // the first 50 go.
  if (!windowed && mode != "head" && out.size() > kTailLines) {
    out.erase(out.begin(), out.end() - kTailLines);
  }
  return out;
}

std::string to_string(const LogCapture& capture) {
  return fmt::format("LogCapture {{ retained: {} }}", capture.retained());
}

std::string fields_to_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return {};
  std::map<std::string_view, std::string_view> ordered;
  // The map holds views into pairs, which outlives it, and assignment lets a later duplicate
  // replace the earlier value.
  for (const auto& [name, value] : pairs) ordered[name] = value;
  std::string out = "{";
  for (const auto& [name, value] : ordered) {
    if (out.size() > 1) out += ',';
    append_json_string(out, name);
    out += ':';
    append_json_string(out, value);
  }
  out += '}';
  return out;
}

}  // namespace qel::log
