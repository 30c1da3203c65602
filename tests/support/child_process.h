#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> stdin_data;
  // The child is killed (SIGKILL) when it runs longer.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct ProcessResult {
  int exit_code = -1;      // -1 when killed by a signal
  int term_signal = 0;     // the signal, when killed by one
  bool timed_out = false;  // killed because it overran ProcessOptions::timeout
  std::string out;         // standard output
  std::string err;         // standard error
};

// A child process left running while the test talks to it. Output is collected on a thread
// of its own; the destructor kills (SIGKILL) and reaps a child still running.
class ChildProcess {
 public:
  struct Options {
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    // Descriptors of this process handed to the child under the same numbers.
    std::vector<int> inherit_fds;
  };

  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void send_signal(int signal);
  // Waits for the end of the child; nullopt when it is still running after `timeout`.
  std::optional<ProcessResult> wait(std::chrono::milliseconds timeout);
  // Standard output and standard error collected so far.
  std::string out_so_far() const;
  std::string err_so_far() const;
  // Waits until standard output (error) contains `text`; false when the time ran out or the
  // child closed that stream first.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const;
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  int pid_ = -1;
  std::unique_ptr<Impl> impl_;
};

// Runs argv[0] (searched on PATH) to its end, capturing both output streams.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The built qel-agent executable (from QEL_AGENT_BIN, which ctest sets).
std::filesystem::path agent_binary();

// Runs the built qel-agent with the given arguments.
ProcessResult run_agent(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace qel::test
