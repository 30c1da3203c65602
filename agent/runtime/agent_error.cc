/*
 * Renders whichever alternative an AgentError holds as text for people, with the server URL
 * redacted and escaped before it goes in.
 */
#include "agent/runtime/agent_error.h"

#include <fmt/format.h>

#include "agent/transport/server_url.h"

namespace qel::agent {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // A plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could compare as
    // negative, pass the `< 0x20` test and be escaped.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string AgentError::message() const {
  struct Visitor {
    std::string operator()(const StateError& e) const { return e.message(); }
    std::string operator()(const InvalidServerUrl& e) const {
      // Redaction comes first, so it works on the raw URL and not on the escaped form.
      return "invalid server URL " + agent::quoted(redact_url(e.url)) + ": " + e.error;
    }
    std::string operator()(const RegistrationTokenRequired&) const {
      return "registration token required: no node identity persisted and no --token given";
    }
    std::string operator()(const Message& e) const { return e.text; }
    std::string operator()(const Cancelled&) const { return "cancelled"; }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace qel::agent
