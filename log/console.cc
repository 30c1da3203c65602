/*
 * Turns each log event into one line, compact text or JSON, and hands it to a sink.
 * init_console_logging checks the options, builds the layer and installs it as the global default;
 * from then on ConsoleLayer::on_event picks the formatter and supplies the time. The text path
 * first flattens the fields to strings through FieldVisitor, while the JSON path walks the event
 * itself because it needs the type of each value. Both formatters append to the buffer they are
 * given and never clear it.
 */
#include "log/console.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "log/cut_text.h"
#include "log/directives.h"
#include "log/escape.h"
#include "log/float_text.h"
#include "log/stderr_writer.h"
#include "log/target_label.h"

namespace qel::log {
namespace {

// The event's level, taken as a number, indexes this table and the colour and JSON tables below,
// so all three must keep the order of the level enum.
constexpr std::array<std::string_view, 5> kTags = {"ERR", "WRN", "INF", "DBG", "TRC"};
constexpr std::array<std::string_view, 5> kTagColors = {"31", "33", "32", "34", "35"};
constexpr std::array<std::string_view, 5> kJsonLevels = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr std::string_view kReset = "\x1b[0m";

// Starts a terminal style: "2;31" (dim red) is written as ESC [2;31m and lasts until kReset.
void sgr(std::string& out, std::string_view parameter) {
  out += "\x1b[";
  out += parameter;
  out += 'm';
}

// Spaces stay as they are here, unlike in append_value, because a message is free text.
void append_message_text(std::string& out, std::string_view text) {
  if (has_control(text)) {
    append_escaped(out, text, true);
  } else {
    out += text;
  }
}

// Fields are separated by spaces, so a value that contains one is quoted to keep its end
// recognizable.
void append_value(std::string& out, std::string_view value) {
  if (has_space_or_control(value)) {
    append_quoted(out, value);
  } else {
    out += value;
  }
}

// The first "app" value when the event is an app event.
const Field* app_field(const Event& event) {
  // Only the first field of each name counts: a later "stream" with a fitting value does not make
  // up for a first one that has none.
  const Field* app = nullptr;
  const Field* stream = nullptr;
  for (const auto& f : event.fields) {
    if (!app && f.name == "app") app = &f;
    if (!stream && f.name == "stream") stream = &f;
  }
  if (!app || !stream) return nullptr;
  // A stream value of another type than string yields null here, and the event is then labelled by
  // its target.
  const auto* s = std::get_if<std::string>(&stream->value.get());
  if (!s || (*s != "log" && *s != "stdout" && *s != "stderr")) return nullptr;
  return app;
}

void append_json_value(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string cut;
          append_json_string(out, cut_text(x, cut));
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no notation for NaN or infinity, so these become null.
          out += std::isfinite(x) ? float_text(x) : "null";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          append_json_string(out, value.to_text());
        } else {
          out += std::to_string(x);
        }
      },
      value.get());
}

}  // namespace

// The last "message" wins, over the event's own message as well. The other names are stored as
// views, so a FieldVisitor must not outlive the names it was given.
void FieldVisitor::push(std::string_view name, std::string value) {
  if (name == "message") {
    message = std::move(value);
  } else {
    fields.emplace_back(name, std::move(value));
  }
}

FieldVisitor FieldVisitor::collect(const Event& event) {
  FieldVisitor v;
  std::string cut;
  // An empty message stays unset, which makes the text line leave out " > ".
  if (!event.message.empty()) v.message = std::string(cut_text(event.message, cut));
  v.fields.reserve(event.fields.size());
  for (const auto& f : event.fields) {
    std::string text = f.value.to_text();
    if (text.size() > kMaxEventText) text = std::string(cut_text(text, cut));
    v.push(f.name, std::move(text));
  }
  return v;
}

ColorEnvironment current_color_environment() {
  ColorEnvironment env;
  // An unset variable stays nullopt and an empty one becomes an empty string; use_color lets
  // neither turn colour off.
  if (const char* v = std::getenv("NO_COLOR")) env.no_color = v;
  env.stderr_is_terminal = isatty(STDERR_FILENO) == 1;
  return env;
}

bool use_color(const LogOptions& options, const ColorEnvironment& environment) {
  if (options.no_color) return false;
  if (environment.no_color && !environment.no_color->empty()) return false;
  return environment.stderr_is_terminal;
}

// For example, an app event without time or colour gives "INF app/web > started port=80".
void format_compact_event(std::string& out, const Event& event, const TimeItems& time_items,
                          bool color, std::chrono::system_clock::time_point now) {
  if (!time_items.empty()) {
    render_time(out, time_items, local_time(now));
    out += ' ';
  }
  const int level = static_cast<int>(event.level);
  if (color) sgr(out, kTagColors[level]);
  out += kTags[level];
  if (color) out += kReset;
  out += ' ';

  const FieldVisitor visited = FieldVisitor::collect(event);
  // The lookup uses the event, not `visited`, because it must know whether the stream value is a
  // string.
  const Field* app = app_field(event);
  if (color) sgr(out, "36");
  if (app) {
    out += "app/";
    append_message_text(out, app->value.to_text());
  } else {
    out += target_label(event.target);
  }
  if (color) out += kReset;

  if (visited.message) {
    out += " > ";
    append_message_text(out, *visited.message);
  }
  for (const auto& [name, value] : visited.fields) {
    // The label already stands for these two. In an event that is not an app event they are
    // printed like other fields.
    if (app && (name == "app" || name == "stream")) continue;
    out += ' ';
    if (!color) {
      out += name;
      out += '=';
    } else if (name == "error") {
      // An error stands out: its name is red and its value dim red. The style opened last here is
      // closed after the value is written.
      sgr(out, "31");
      out += "error=";
      out += kReset;
      sgr(out, "2;31");
    } else {
      sgr(out, "2");
      out += name;
      out += '=';
      out += kReset;
    }
    append_value(out, value);
    if (color && name == "error") out += kReset;
  }
  out += '\n';
}

void format_json_event(std::string& out, const Event& event,
                       std::chrono::system_clock::time_point now) {
  out += "{\"timestamp\":";
  append_json_string(out, rfc3339_utc(now));
  out += ",\"level\":\"";
  out += kJsonLevels[static_cast<int>(event.level)];
  out += "\",\"fields\":{";
  // A string field named "message" replaces the event's own message, the last one winning. It is
  // written once, first in "fields", and skipped in the loop below.
  std::string_view message = event.message;
  for (const auto& f : event.fields) {
    if (f.name == "message") {
      if (const auto* s = std::get_if<std::string>(&f.value.get())) message = *s;
    }
  }
  // Tells whether a comma is due. It stays true when the message is left out as empty, so the
  // first field then gets no comma before it.
  bool first = true;
  if (!message.empty()) {
    std::string cut;
    out += "\"message\":";
    append_json_string(out, cut_text(message, cut));
    first = false;
  }
  for (const auto& f : event.fields) {
    if (f.name == "message") continue;
    if (!first) out += ',';
    first = false;
    append_json_string(out, f.name);
    out += ':';
    append_json_value(out, f.value);
  }
  out += "},\"target\":";
  append_json_string(out, event.target);
  out += "}\n";
}

// Empty sink and clock arguments are replaced by working defaults, so on_event can call both
// without a check. Colour is dropped for JSON, whatever the caller asked for.
ConsoleLayer::ConsoleLayer(LogFormat format, TimeItems time_items, bool color, Sink sink,
                           Clock clock, bool journal)
    : format_(format),
      time_items_(std::move(time_items)),
      color_(format == LogFormat::Text && color),
      journal_(journal),
      sink_(sink ? std::move(sink) : Sink(write_stderr)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

void ConsoleLayer::on_event(const Event& event) {
  // One buffer per thread lets threads format at the same time without a lock, and clear()
  // normally keeps its memory for the next event. The sink's view is valid only during the call,
  // so a sink that keeps the line must copy it.
  thread_local std::string line;
  line.clear();
  // The priority has to come first in the line; the formatters append after it.
  if (journal_) line += syslog_priority(event.level);
  if (format_ == LogFormat::Json) {
    format_json_event(line, event, clock_());
  } else {
    format_compact_event(line, event, time_items_, color_, clock_());
  }
  sink_(line);
  if (line.capacity() > 64 * 1024) std::string().swap(line);  // one huge event keeps no memory
}

std::shared_ptr<ConsoleLayer> make_console_layer(const LogOptions& options, TimeItems time_items) {
  return std::make_shared<ConsoleLayer>(
      options.format, std::move(time_items), use_color(options, current_color_environment()),
      ConsoleLayer::Sink{}, ConsoleLayer::Clock{}, stderr_is_journal());
}

// Both option texts are parsed before anything is built, so a bad time format or filter returns
// its error with no logger installed.
Result<void> init_console_logging(const LogOptions& options) {
  auto items = parse_time_format(options.time_format);
  if (!items) return std::unexpected(items.error());
  auto filter = console_filter(options);
  if (!filter) return std::unexpected(filter.error());
  auto dispatch = std::make_shared<Dispatch>();
  dispatch->add_layer(std::move(*filter), make_console_layer(options, std::move(*items)));
  auto installed = set_global_default(std::move(dispatch));
  if (!installed) return std::unexpected(installed.error().prefixed("initialize logging"));
  return {};
}

}  // namespace qel::log
