// The agent's command line: its options and the parse into AgentCli.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "log/options.h"
#include "rt/env.h"
#include "rt/result.h"
#include "rt/socket_address.h"

namespace qel::agent {

inline constexpr std::string_view kCommandName = "qel-agent";
inline constexpr std::string_view kVersion = "0.4.1";
// The environment variable that can carry the registration token instead of --token: a
// command line is readable by every local user through the process list.
inline constexpr std::string_view kTokenEnv = "QEL_AGENT_TOKEN";
// The environment variable that sets the enrollment request's time limit: a whole number of
// seconds from 1 to 3600.
inline constexpr std::string_view kEnrollTimeoutEnv = "QEL_AGENT_ENROLL_TIMEOUT_SECS";

struct AgentCli {
  std::string server;
  std::optional<std::string> token;
  std::optional<std::string> data_dir;  // used as a file-system path
  rt::SocketAddress dns_bind;
  bool no_os_dns = false;
  bool no_pool_loopback = false;
  log::LogLevel log_level = log::LogLevel::Info;
  log::LogFormat log_format = log::LogFormat::Text;
  bool log_no_color = false;
  std::string log_time_format;
  bool run_as_service = false;
  // From QEL_AGENT_ENROLL_TIMEOUT_SECS; none keeps enrollment's own limit.
  std::optional<std::chrono::seconds> enroll_time_limit;

  // What logging takes from the command line.
  log::LogOptions log_options() const;
};

// How the process ends instead of running: a usage error (exit code 2, the error and the usage
// line on standard error), or --help / --version (exit code 0, the text on standard output).
struct CliExit {
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the process's arguments (args[0] is the program name, not an option). `env` serves
// the environment twins of the two opt-out flags and of --token, and the enrollment time
// limit; a variable holding a value it cannot take is a usage error. Never exits the process and
// never throws for anything the user typed.
Expected<AgentCli, CliExit> parse_cli(const std::vector<std::string>& args,
                                      const rt::EnvLookup& env);

// The full --help text.
std::string cli_help();

}  // namespace qel::agent
