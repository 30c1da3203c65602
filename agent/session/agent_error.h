// The session runtime's error, and the agent task's result.
#pragma once

#include <concepts>
#include <string>
#include <variant>

#include "agent/node/state.h"
#include "rt/result.h"

namespace qel::agent {

class [[nodiscard]] AgentError {
 public:
  struct InvalidServerUrl {
    std::string url;
    std::string error;
  };
  struct RegistrationTokenRequired {};
  struct Message {
    std::string text;  // an enrollment rejection, shown as it is
  };
  struct Cancelled {};
  using Variant =
      std::variant<StateError, InvalidServerUrl, RegistrationTokenRequired, Message, Cancelled>;

  template <class T>
    requires std::constructible_from<Variant, T&&>
  AgentError(T&& v) : v_(std::forward<T>(v)) {}

  const Variant& get() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }

  // The display form. InvalidServerUrl shows the URL in double quotes with '"' and '\'
  // escaped by a backslash, \n \r \t \0 for those characters and \u{hex} for any other
  // control character, and a password in it as "***".
  std::string message() const;

 private:
  Variant v_;
};

// An enrollment's result: the node's new id.
using EnrollResult = Expected<std::string, AgentError>;

}  // namespace qel::agent
