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
#include "log/journal.h"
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

// Formats each event into a per-thread buffer and hands the whole line to the sink in one call.
class ConsoleLayer : public Layer {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // JSON when `format` is Json (never coloured), else the compact text. With `journal`, each
  // line, of either format, begins with the event's syslog_priority. Without a sink, lines go
  // to standard error through write_stderr.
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
// from the environment, priorities when standard error is the journal (JOURNAL_STREAM), and
// each line whole (write_stderr).
std::shared_ptr<ConsoleLayer> make_console_layer(const LogOptions& options, TimeItems time_items);

// The console alone, without capture: the program-independent set-up of the log library.
Result<void> init_console_logging(const LogOptions& options);

}  // namespace qel::log
