// How the OS DNS integration runs `ip` and `resolvectl`: one operation behind an interface,
// so that tests stand in for the node's commands.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/process/command_capture.h"

namespace qel::agent::os_dns {

struct CommandOutcome {
  // The command's standard error as UTF-8, trimmed; or why it could not be started or was
  // killed at its time limit.
  std::string output;
  bool success = false;  // ran to its end with exit code 0
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the program with the arguments (no shell, empty standard input) and waits for its
  // end. Blocks: called only from the integration's blocking steps.
  virtual CommandOutcome run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Real processes, found on PATH, each killed after `limit`.
class SystemCommandRunner final : public CommandRunner {
 public:
  explicit SystemCommandRunner(std::chrono::milliseconds limit = kCommandTimeLimit)
      : limit_(limit) {}
  CommandOutcome run(const std::string& program, const std::vector<std::string>& args) override {
    auto r = capture_command(program, args, limit_);
    return {.output = std::move(r.output), .success = r.success};
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace qel::agent::os_dns
