// What becomes of the output lines of an app and of its install phase: each line is logged as
// it is, with the app and the stream; an app also keeps its last standard-error lines for the
// report of a failed exit. A line over the bound of a log event's text is cut here, with the
// marker counting the bytes the app wrote (`written_bytes`), not those of the text after its
// invalid UTF-8 became U+FFFD.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/process/output_pump.h"

namespace qel::agent {

// The last lines an app wrote to its standard error, oldest first. Shared by the app's output
// callback (both pump tasks) and its record; thread-safe, its lock held only to append or copy.
class StderrTail {
 public:
  static constexpr std::size_t kLines = 3;

  // Appends a copy, cut as a log event's text is (log::cut_text), dropping the oldest lines
  // beyond kLines.
  void append(std::string_view line, std::size_t written_bytes);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The body of an app's output callback: a standard-error line goes into the tail; every line is
// logged as the event's message with the fields `app` and `stream` (warn for stderr, info for
// stdout).
void on_app_output_line(const std::string& app, StderrTail& tail, app::OutputStream stream,
                        std::string_view line, std::size_t written_bytes);

// One per started app, shared by its two pumps.
app::OutputLineCallback make_app_output_callback(std::string app, std::shared_ptr<StderrTail> tail);

// The body of a phase's output callback: logged as on_app_output_line does, no tail kept.
void on_phase_output_line(const std::string& app, app::OutputStream stream, std::string_view line,
                          std::size_t written_bytes);

// A new callback for one install phase of the app.
app::OutputLineCallback make_phase_output_callback(std::string app);

// `message`, then ": " and the tail's lines joined by "; " when it holds any.
std::string compose_failure_detail(std::string_view message, const StderrTail& tail);

}  // namespace qel::agent
