/*
 * Builds the display text by visiting the variant with one overload per alternative, so an
 * alternative added to the variant does not compile until it is given a text here.
 */
#include "agent/session/agent_error.h"

#include "agent/server/transport/server_url.h"
#include "rt/json/reader.h"

namespace qel::agent {

std::string AgentError::message() const {
  struct Visitor {
    std::string operator()(const StateError& e) const { return e.message(); }
    // The URL is redacted before it is quoted, so a password in it never reaches the text.
    std::string operator()(const InvalidServerUrl& e) const {
      return "invalid server URL " + json::quoted(redact_url(e.url)) + ": " + e.error;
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
