// The product's default console filter and the directive environment variable.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/filter.h"
#include "log/options.h"

namespace qel::log {

// Filter directives added to (and overriding) the defaults, comma-separated.
inline constexpr std::string_view kDirectiveVariable = "QEL_LOG";

// The product's component targets, in this order; this program emits only under qel_agent and
// qel_app (and their sub-targets).
inline constexpr std::array<std::string_view, 9> kComponentTargets = {
    "qel_server", "qel_ctl",   "qel_gateway", "qel_store", "qel_sched",
    "qel_relay",  "qel_agent", "qel_app",     "qel_web"};

// Targets of a consensus library that are off unless the directive variable names them.
inline constexpr std::array<std::string_view, 3> kSwitchedOffTargets = {
    "consensus::replication", "consensus::election", "consensus::storage"};

// "warn", every component target at `level`, and "=off" for each switched-off target that the
// variable's value does not name (a level alone names them all).
std::string default_directives(LogLevel level, std::optional<std::string_view> variable);

struct ConsoleFilter {
  Filter filter;
  // One line per skipped directive of the variable, without the line break.
  std::vector<std::string> complaints;
};

// The console filter from the level and the variable's value: the defaults, then each valid
// directive of the value (an invalid one is skipped with a complaint). A value that is empty
// after trimming counts as absent.
Result<ConsoleFilter> console_filter(LogLevel level, std::optional<std::string_view> variable);

// As above with the variable read from the environment (a value that is not valid UTF-8 counts
// as absent); complaints go to standard error as warnings (write_stderr_lines).
Result<Filter> console_filter(const LogOptions& options);

// The defaults alone, for programs that read no variable.
Filter default_filter(LogLevel level);

}  // namespace qel::log
