// A provider's "log" notifications as events of the agent's own log: target
// "qel_agent::plugin_hub", the record's level, its message with the attributes appended, and
// the fields `app` and `stream` ("log").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "log/options.h"

namespace qel::agent {

struct PluginLogEvent {
  log::LogLevel level = log::LogLevel::Info;
  std::string message;

  friend bool operator==(const PluginLogEvent&, const PluginLogEvent&) = default;
};

// The event a "log" notification's params make, or nothing when there are no params or they
// do not read as a log record. The message is `msg`, then for each attribute (in name order,
// "target" left out) a space, the name, "=" and the value: a string's text, anything else as
// compact JSON, quoted and escaped when empty or holding white space or control characters.
// The attributes are `attrs` when present, else the object `attrs_json` holds; anything but
// an object gives none.
std::optional<PluginLogEvent> plugin_log_event(const nlohmann::json* params);

// Emits that event for the app; does nothing for params that make none. Never fails.
void forward_plugin_log(std::string_view app, const nlohmann::json* params);

}  // namespace qel::agent
