#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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

// Runs argv[0] (searched on PATH) to its end, capturing both output streams.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The built qel-agent executable (from QEL_AGENT_BIN, which ctest sets).
std::filesystem::path agent_binary();

// Runs the built qel-agent with the given arguments.
ProcessResult run_agent(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace qel::test
