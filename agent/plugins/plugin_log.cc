/*
 * Turns the params of a provider's "log" notification into a single line of text with a level and
 * emits it as an event of the agent's log. plugin_log_event does the conversion without side
 * effects, and forward_plugin_log adds the app's name and emits the result. Params that cannot be
 * read as a record produce no event.
 */
#include "agent/plugins/plugin_log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/escape.h"
#include "log/log.h"
#include "prov/log_params.h"
#include "rt/json/parse.h"
#include "rt/utf8.h"

namespace qel::agent {
namespace {

constexpr std::string_view kTarget = "qel_agent::plugin_hub";

// The match is exact and case-sensitive: "warn" gives Warn, while "WARN" or an unknown word falls
// back to Info.
log::LogLevel level_of(std::string_view level) {
  if (level == "error") return log::LogLevel::Error;
  if (level == "warn") return log::LogLevel::Warn;
  if (level == "debug") return log::LogLevel::Debug;
  if (level == "trace") return log::LogLevel::Trace;
  return log::LogLevel::Info;
}

// Quotation marks and backslashes escaped, tab, carriage return and line feed in their short
// forms, every other control character as \u{hex} (NUL too).
void append_attribute_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next_scalar moves pos past one character, so start and pos bound its bytes: for a two-byte
    // "é" at 0, pos becomes 2 and both bytes are copied unchanged.
    const std::size_t start = pos;
    const char32_t c = rt::next_scalar(text, pos);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (log::is_control(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
}

std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The replace handler substitutes invalid UTF-8; with the default one, dump would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> attributes_of(const prov::LogParams& record) {
  if (record.attrs) {
    // attrs that is present but not an object ends the search; attrs_json is not tried in its
    // place.
    if (record.attrs->is_object()) return record.attrs;
    return std::nullopt;
  }
  if (record.attrs_json.empty()) return std::nullopt;
  // The strict reader: nesting is bounded, so writing a value back cannot exhaust the stack.
  auto parsed = json::parse_value(record.attrs_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::optional<PluginLogEvent> plugin_log_event(const nlohmann::json* params) {
  if (params == nullptr) return std::nullopt;
  auto record = prov::log_params_from_value(*params);
  if (!record) return std::nullopt;
  PluginLogEvent event{level_of(record->level), record->msg};
  if (auto attributes = attributes_of(*record)) {
    for (const auto& [name, value] : attributes->items()) {
      if (name == "target") continue;
      event.message += ' ';
      event.message += name;
      event.message += '=';
      const std::string text = value_text(value);
      // With msg "up" and attributes {"n":3,"path":"a b"} the message becomes up n=3 path="a b".
      // An empty string is written as "" so that the value stays visible.
      if (text.empty() || log::has_space_or_control(text)) {
        append_attribute_quoted(event.message, text);
      } else {
        event.message += text;
      }
    }
  }
  return event;
}

void forward_plugin_log(std::string_view app, const nlohmann::json* params) {
  auto event = plugin_log_event(params);
  if (!event) return;
  QEL_LOG_EVENT(event->level, kTarget, event->message, {"app", app}, {"stream", "log"});
}

}  // namespace qel::agent
