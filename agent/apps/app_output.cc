/*
 * Sends each output line of an app or its install phase to the log, and an app's standard-error
 * lines into a short tail as well. The make functions bind the app's name, and for an app its
 * tail, into the callback that receives the lines. compose_failure_detail later reads that tail to
 * extend a failure message. The tail is the only shared state, guarded by its own mutex.
 */
#include "agent/apps/app_output.h"

#include "log/cut_text.h"
#include "log/log.h"

namespace qel::agent {

namespace {
constexpr std::string_view kTarget = "qel_agent::apps::converge";

void log_line(const std::string& app, app::OutputStream stream, std::string_view line,
              std::size_t written_bytes) {
  const auto level =
      stream == app::OutputStream::Stderr ? log::LogLevel::Warn : log::LogLevel::Info;
  // Tested before the cut, so a filtered line costs no text work.
  if (!log::enabled(kTarget, level)) return;
  // Cut here, where the written length is known: the layers would count the text's bytes.
  std::string storage;
  const auto kept = log::cut_text(line, written_bytes, storage);
  log::emit(kTarget, level, kept, {{"app", app}, {"stream", app::output_stream_name(stream)}});
}
}  // namespace

void StderrTail::append(std::string_view line, std::size_t written_bytes) {
  std::string storage;
  const auto kept = log::cut_text(line, written_bytes, storage);
  // Taken after the cut, so the two pumps do not wait on each other's text work. With kLines at 3,
  // appending a, b, c, d leaves b, c, d.
  std::lock_guard lock(mutex_);
  lines_.emplace_back(kept);
  while (lines_.size() > kLines) lines_.pop_front();
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

void on_app_output_line(const std::string& app, StderrTail& tail, app::OutputStream stream,
                        std::string_view line, std::size_t written_bytes) {
  // The tail is filled before and apart from logging, so a failure report has its lines even when
  // the log level drops them.
  if (stream == app::OutputStream::Stderr) tail.append(line, written_bytes);
  log_line(app, stream, line, written_bytes);
}

app::OutputLineCallback make_app_output_callback(std::string app,
                                                 std::shared_ptr<StderrTail> tail) {
  return app::make_output_callback(
      [app = std::move(app), tail = std::move(tail)](
          app::OutputStream stream, std::string_view line, std::size_t written_bytes) {
        on_app_output_line(app, *tail, stream, line, written_bytes);
      });
}

void on_phase_output_line(const std::string& app, app::OutputStream stream,
                          std::string_view line, std::size_t written_bytes) {
  log_line(app, stream, line, written_bytes);
}

app::OutputLineCallback make_phase_output_callback(std::string app) {
  return app::make_output_callback(
      [app = std::move(app)](app::OutputStream stream, std::string_view line,
                             std::size_t written_bytes) {
        on_phase_output_line(app, stream, line, written_bytes);
      });
}

std::string compose_failure_detail(std::string_view message, const StderrTail& tail) {
  std::string detail(message);
  // One snapshot serves the whole loop, so a pump appending meanwhile cannot shift the indexes.
  // "exit 1" with lines a and b gives "exit 1: a; b".
  const auto lines = tail.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    detail += i == 0 ? ": " : "; ";
    detail += lines[i];
  }
  return detail;
}

}  // namespace qel::agent
