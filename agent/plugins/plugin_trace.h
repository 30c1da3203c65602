// The hub's trace of every line it relays, and the hand-off of a provider's "log"
// notifications to the agent's log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::agent {

enum class PluginDirection { to_server, to_plugin };

// "to_server", "to_plugin".
std::string_view direction_text(PluginDirection direction);

// The body of a trace event at most this long (bytes, before the ellipsis).
inline constexpr std::size_t kTraceBodyBytes = 2048;

// Decodes a copy of the line. A "log" notification travelling to the server goes to
// forward_plugin_log and is not traced (one travelling to the app is not traced either);
// every other line gives DEBUG "plugin rpc" (a message: method, id when it has one, bytes)
// or "plugin rpc raw line" (bytes), and, only when trace events are enabled, the TRACE event
// of the same name with the body. Target "qel_agent::plugin_hub", fields `app`, `direction`.
void trace_plugin_line(std::string_view app, PluginDirection direction, std::string_view line);

// The line as text (malformed UTF-8 replaced by U+FFFD) without trailing white space; over
// kTraceBodyBytes, cut at the last character boundary within them and followed by "…".
std::string trace_body(std::string_view line);

}  // namespace qel::agent
