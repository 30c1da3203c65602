// Output pumps: a child's standard output or error turned into text lines for a callback;
// and the report of an app's exit code.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rt/task.h"

namespace qel::app {

enum class OutputStream : std::uint8_t { Stdout = 0, Stderr = 1 };

// "stdout" or "stderr".
std::string_view output_stream_name(OutputStream stream);

// Called once per line with the stream it came from and the line (valid UTF-8, without its
// line end; borrowed for the call only). The two pumps of one process share one callback and
// call it concurrently, so it must be thread-safe. Each pump holds a reference until it ends.
using OutputLine = std::function<void(OutputStream, std::string_view)>;
// The same, also given the line's length as the process wrote it (without its line end), which
// is less than the text's where invalid UTF-8 became U+FFFD.
using OutputLineWritten =
    std::function<void(OutputStream, std::string_view text, std::size_t written_bytes)>;

// Where the lines of a process go: one of the two callbacks above.
class OutputSink {
 public:
  explicit OutputSink(OutputLine f)
      : f_([f = std::move(f)](OutputStream s, std::string_view text, std::size_t) {
          f(s, text);
        }) {}
  explicit OutputSink(OutputLineWritten f) : f_(std::move(f)) {}

  // Delivers a line as the process wrote it: unchanged when it is valid UTF-8, else with each
  // maximal invalid subsequence replaced by U+FFFD.
  void deliver(OutputStream stream, std::string_view bytes) const;
  // Delivers a line that is valid UTF-8 as it was written.
  void operator()(OutputStream stream, std::string_view text) const {
    f_(stream, text, text.size());
  }

 private:
  OutputLineWritten f_;
};
using OutputLineCallback = std::shared_ptr<const OutputSink>;

inline OutputLineCallback make_output_callback(OutputLine f) {
  return std::make_shared<const OutputSink>(std::move(f));
}
inline OutputLineCallback make_output_callback(OutputLineWritten f) {
  return std::make_shared<const OutputSink>(std::move(f));
}

// A line that reaches this many bytes without a line feed is delivered in pieces of about
// this size, each cut at a UTF-8 character boundary; nothing is dropped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// A pump running as a task of its own. Dropping the handle leaves the pump running to the end
// of its stream.
class OutputPump {
 public:
  // Where a pump delivers its lines; shared by the pump and its handle.
  struct Delivery;

  OutputPump() = default;
  OutputPump(rt::TaskHandle<void> task, std::shared_ptr<Delivery> delivery);

  bool is_finished() const { return task_.is_finished(); }
  // Waits for the end of the stream, at most `limit`; true when the pump ended. Cancelling the
  // wait leaves the pump running.
  boost::asio::awaitable<bool> join_within(std::chrono::steady_clock::duration limit) const;
  // Ends the pump at its next read and closes its end of the pipe; an unfinished line is
  // dropped. Returns at once.
  void abort() const { task_.abort(); }
  // Ends the delivery at once: once this returns no line reaches the callback (an unfinished
  // line is dropped) and the pump lets go of it. The pump itself reads on, dropping what it
  // reads and keeping nothing, until its stream ends, so a writer that holds the other end
  // (something a phase left running) never meets a closed pipe. Returns at once.
  void discard() const;

 private:
  rt::TaskHandle<void> task_;
  std::shared_ptr<Delivery> delivery_;
};

// Starts a pump as a task of its own on `ex`: it reads the pipe to its end and delivers its
// lines in order. A line ends at a line feed; every carriage return and line feed at its end
// is removed (a lone carriage return inside a line stays); invalid UTF-8 becomes U+FFFD; the
// text after the last line feed is delivered as a last line at the end of the stream. A read
// error ends the pump silently, dropping an unfinished line; so does cancellation. `buffered`
// holds bytes already read from the pipe, which come first.
OutputPump spawn_output_pump(const boost::asio::any_io_executor& ex,
                             boost::asio::readable_pipe pipe, OutputStream stream,
                             OutputLineCallback callback, std::string buffered = {});

// The pumps of a child's two output streams, as spawn_output_pump starts them.
OutputPump pump_stdout_lines(const boost::asio::any_io_executor& ex,
                             boost::asio::readable_pipe pipe, OutputLineCallback callback,
                             std::string buffered = {});
OutputPump pump_stderr_lines(const boost::asio::any_io_executor& ex,
                             boost::asio::readable_pipe pipe, OutputLineCallback callback,
                             std::string buffered = {});

// What an app's exit code means for its supervisor.
struct ExitReport {
  std::string message;                     // "completed" or "app exited with code {code}"
  std::optional<std::int32_t> exit_code;   // none for 0
  std::string reason;                      // "" or "exit-error"
  bool failed = false;

  friend bool operator==(const ExitReport&, const ExitReport&) = default;
};

// Code 0: completed. Any other: failed, the code in signed decimal. Pass
// ExitStatus::report_code() for a child that a signal ended.
ExitReport exit_report(std::int32_t code);

}  // namespace qel::app
