// Running a command for its outcome: the node-network integrations run `ip` and `resolvectl`
// this way and read what the command printed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qel::agent {

// How long a command may run before it is killed.
inline constexpr std::chrono::milliseconds kCommandTimeLimit = std::chrono::seconds(30);

struct CapturedCommand {
  // Standard output as UTF-8 (malformed sequences replaced), untrimmed; empty when the
  // command did not run to its end.
  std::string stdout_text{};
  // Standard error as UTF-8 (malformed sequences replaced), trimmed of white space at both
  // ends; the reason when the command could not be started ("No such file or directory (os
  // error 2)") or was killed at its limit ("timed out after 30 s").
  std::string output{};
  // The command ran to its end with exit code 0.
  bool success = false;
};

// Starts `program` (looked up on PATH when it holds no "/"; no shell) with `args`, standard
// input empty, both output streams read as they fill, and waits for its end. A command still
// running after `limit` is killed and reaped. Reading stops at the command's end: something
// it left running with its streams open cannot hold the caller. Blocks: call it from the
// blocking pool.
CapturedCommand capture_command(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit = kCommandTimeLimit);

// Runs a command for its outcome as capture_command does, behind an interface so that tests
// stand in for the node's commands. Blocks: called only from blocking steps.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CapturedCommand run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Real processes, found on PATH, each killed after `limit`.
class SystemCommandRunner final : public CommandRunner {
 public:
  explicit SystemCommandRunner(std::chrono::milliseconds limit = kCommandTimeLimit)
      : limit_(limit) {}
  CapturedCommand run(const std::string& program, const std::vector<std::string>& args) override {
    return capture_command(program, args, limit_);
  }

 private:
  std::chrono::milliseconds limit_;
};

// An argument list as log events show it: ["addr", "add", "127.86.0.53/32"], each argument
// in double quotes with control characters escaped.
std::string args_text(const std::vector<std::string>& args);

}  // namespace qel::agent
