// Console output on standard error: the compact text line and the JSON object per event.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/dispatch.h"
#include "log/log.h"
#include "log/options.h"
#include "log/time_format.h"

namespace qel::log {

// An event's message and its other fields as (name, value text), in recorded order. A field
// named "message" replaces the message.
struct FieldVisitor {
  std::optional<std::string> message;
  std::vector<std::pair<std::string_view, std::string>> fields;

  void push(std::string_view name, std::string value);
  static FieldVisitor collect(const Event& event);
};

struct ColorEnvironment {
  std::optional<std::string> no_color;  // the NO_COLOR variable
  bool stderr_is_terminal = false;
};
ColorEnvironment current_color_environment();

// No colour with --log-no-color, with a non-empty NO_COLOR, or when standard error is not a
// terminal.
bool use_color(const LogOptions& options, const ColorEnvironment& environment);

// Appends one line: time stamp (when `time_items` is not empty), level tag, label, " > " and
// message, fields, line feed. The label of an app event (an "app" field and a first "stream"
// field of "log", "stdout" or "stderr") is "app/" and the app name, with control characters
// escaped as in messages so that a name cannot forge lines or drive the terminal.
void format_compact_event(std::string& out, const Event& event, const TimeItems& time_items,
                          bool color, std::chrono::system_clock::time_point now);

// Appends one JSON object and a line feed: "timestamp", "level", "fields", "target".
void format_json_event(std::string& out, const Event& event,
                       std::chrono::system_clock::time_point now);

// Whether `fd` is the journal, as systemd tells a service whose standard error it connects to
// the journal: `journal_stream` (the JOURNAL_STREAM variable) holds the stream's device and
// inode numbers in decimal, "device:inode", and they are those of `fd`.
bool is_journal_stream(std::optional<std::string_view> journal_stream, int fd);

// The syslog priority that begins a line written to the journal, which files the line at that
// priority (without it, every line is filed as info): "<3>" error, "<4>" warn, "<6>" info,
// "<7>" debug and trace.
std::string_view syslog_priority(LogLevel level);

// Formats each event into a per-thread buffer and hands the whole line to the sink in one call.
class ConsoleLayer : public Layer {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // JSON when `format` is Json (never coloured), else the compact text. With `journal`, each
  // line, of either format, begins with the event's syslog_priority.
  ConsoleLayer(LogFormat format, TimeItems time_items, bool color, Sink sink = {},
               Clock clock = {}, bool journal = false);
  void on_event(const Event& event) override;

 private:
  LogFormat format_;
  TimeItems time_items_;
  bool color_;
  bool journal_;
  Sink sink_;
  Clock clock_;
};

// The console layer of the process, writing to standard error: colour as use_color decides
// from the environment, and priorities when standard error is the journal (JOURNAL_STREAM).
std::shared_ptr<ConsoleLayer> make_console_layer(const LogOptions& options, TimeItems time_items);

// Writes the whole text to standard error with as few writes as it takes; errors drop it.
void write_stderr(std::string_view text);

// The console alone, without capture: the program-independent set-up of the log library.
Result<void> init_console_logging(const LogOptions& options);

}  // namespace qel::log
