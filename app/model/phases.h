// The lifecycle phase records of an app's configuration document, and the command form they
// share with endpoint probes.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qel::json {
class Reader;
}

namespace qel::app {

// One command: a text run by the shell as a whole, or a program and its arguments. The JSON
// form decides which: a string, or an array of strings (either may be empty here; running an
// empty argument list fails later).
struct CommandValue {
  struct Shell {
    std::string text;
    friend bool operator==(const Shell&, const Shell&) = default;
  };
  struct Argv {
    std::vector<std::string> args;
    friend bool operator==(const Argv&, const Argv&) = default;
  };

  std::variant<Shell, Argv> form{};

  static CommandValue shell(std::string text) { return {Shell{std::move(text)}}; }
  static CommandValue argv(std::vector<std::string> args) { return {Argv{std::move(args)}}; }

  friend bool operator==(const CommandValue&, const CommandValue&) = default;
};

// "install", "drain", "finish" and "uninstall". The timeout stays the text that was written;
// `parse_duration` reads it when the phase is about to run.
struct CommandPhase {
  std::optional<CommandValue> command{};
  std::optional<std::string> timeout{};

  friend bool operator==(const CommandPhase&, const CommandPhase&) = default;
};

// "start": the app's long-running process. Only the command is acted on; the rest is carried.
struct StartPhase {
  std::optional<CommandValue> command{};
  std::optional<std::string> service{};
  std::optional<std::string> restart{};
  bool gui = false;

  friend bool operator==(const StartPhase&, const StartPhase&) = default;
};

// "stop": carried only; its timeout is never parsed.
struct StopPhase {
  std::optional<std::string> signal{};
  std::optional<std::string> timeout{};

  friend bool operator==(const StopPhase&, const StopPhase&) = default;
};

// Decoding at the reader's position (object or array form; rt/json/record.h). A
// `CommandValue` is read whole first, so a malformed value fails with the reader's message;
// a well-formed one that is neither a string nor an array of strings fails with "data did not
// match any variant of untagged enum CommandValue".
bool json_decode(json::Reader& r, CommandValue& out);
bool json_decode(json::Reader& r, CommandPhase& out);
bool json_decode(json::Reader& r, StartPhase& out);
bool json_decode(json::Reader& r, StopPhase& out);

}  // namespace qel::app
