// What to start as a child process. Plain data: spawning is child_process.h (a handle with
// Asio pipes) or run_blocking.h (run to the end on the calling thread).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::app {

// What one standard stream of the child is connected to.
enum class Stdio {
  Inherit,  // the agent's own stream
  Piped,    // a pipe whose other end the agent holds
  Null,     // /dev/null
};

struct ProcessCommand {
  // A name without "/" is looked up in the PATH the child will have (the environment below
  // applied; "/bin:/usr/bin" when it has none), entry by entry, an empty entry and relative
  // ones counting from the working directory; one with "/" is used as written, relative to the
  // working directory.
  std::string program;
  // Each passed as one argument, in order, never split; the child's argv[0] is `program`.
  std::vector<std::string> args;
  // None: the agent's own.
  std::optional<std::filesystem::path> working_dir;
  // The child's environment is the agent's at the moment of the spawn with these added; an
  // addition replaces an inherited variable of exactly the same name.
  std::map<std::string, std::string> env;

  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // The child leads a new session and its process group (both ids = its pid), so a signal to
  // the group reaches what it starts, the child itself cannot leave the group (a session's
  // leader cannot), and it has no controlling terminal: a terminal's signals to the agent's
  // group do not reach it, and reading the terminal does not stop it.
  bool new_process_group = false;
};

// True for a name a child's environment can carry: not empty, without "=" or NUL ("A=B" would
// set A, "" would give "=value", a NUL would cut the name).
bool is_env_name(std::string_view name);

// The name in double quotes for error texts, a NUL shown as "\0".
std::string quoted_env_name(std::string_view name);

}  // namespace qel::app
