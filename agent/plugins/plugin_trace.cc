/*
 * Records each relayed line in the agent's log without changing it. A line is decoded as an RPC
 * message and reported by size at debug level and by content at trace level; a line that does not
 * decode is reported as raw. Log notifications coming from an app take another path and are handed
 * to forward_plugin_log.
 */
#include "agent/plugins/plugin_trace.h"

#include <cstdint>

#include "agent/plugins/plugin_log.h"
#include "log/log.h"
#include "prov/messages.h"
#include "prov/rpc_message.h"
#include "rt/utf8.h"

namespace qel::agent {
namespace {

constexpr std::string_view kTarget = "qel_agent::plugin_hub";

std::string optional_id_text(const std::optional<std::int64_t>& id) {
  if (!id) return "None";
  return "Some(" + std::to_string(*id) + ")";
}

}  // namespace

std::string_view direction_text(PluginDirection direction) {
  return direction == PluginDirection::to_server ? "to_server" : "to_plugin";
}

void trace_plugin_line(std::string_view app, PluginDirection direction, std::string_view line) {
  // Lines towards the app are decoded only for their trace events.
  if (direction == PluginDirection::to_plugin &&
      !log::enabled(kTarget, log::LogLevel::Debug)) {
    return;
  }
  const std::string_view dir = direction_text(direction);
  // Lines from the app are decoded even with debug events off, since one may be a log notification
  // that has to be forwarded.
  const auto message = prov::decode_rpc_line(line);
  if (!message) {
    QEL_DEBUG(kTarget, "plugin rpc raw line", {"app", app}, {"direction", dir},
              {"bytes", line.size()});
    QEL_TRACE(kTarget, "plugin rpc raw line", {"app", app}, {"direction", dir},
              {"body", trace_body(line)});
    return;
  }
  // Log notifications get no "plugin rpc" event in either direction; one sent towards the app is
  // passed over here.
  if (message->method == prov::kMethodLog) {
    if (direction == PluginDirection::to_server) {
      forward_plugin_log(app, message->params ? &*message->params : nullptr);
    }
    return;
  }
  // A message without a method is reported with an empty one.
  const std::string_view method = message->method ? std::string_view(*message->method) : "";
  if (message->id) {
    QEL_DEBUG(kTarget, "plugin rpc", {"app", app}, {"direction", dir}, {"method", method},
              {"id", *message->id}, {"bytes", line.size()});
  } else {
    QEL_DEBUG(kTarget, "plugin rpc", {"app", app}, {"direction", dir}, {"method", method},
              {"bytes", line.size()});
  }
  QEL_TRACE(kTarget, "plugin rpc", {"app", app}, {"direction", dir}, {"method", method},
            {"id", optional_id_text(message->id)}, {"body", trace_body(line)});
}

std::string trace_body(std::string_view line) {
  // Replacing malformed bytes first lets the cut below rely on valid UTF-8. text must outlive
  // trimmed, which is only a view of it.
  const std::string text = rt::lossy_utf8(line);
  const std::string_view trimmed = rt::trim_trailing_unicode_whitespace(text);
  if (trimmed.size() <= kTraceBodyBytes) return std::string(trimmed);
  // The text is longer than the limit here, so trimmed[end] is in range. Stepping back over
  // continuation bytes keeps characters whole: if the limit falls on the second byte of "é", end
  // drops by one and the whole "é" is left out.
  std::size_t end = kTraceBodyBytes;
  while (end > 0 && (static_cast<std::uint8_t>(trimmed[end]) & 0xC0) == 0x80) --end;
  std::string body(trimmed.substr(0, end));
  body += "\u2026";
  return body;
}

}  // namespace qel::agent
