// What the process entry settles between the command line and logging.
#pragma once

#include <filesystem>
#include <optional>

#include "agent/cli.h"
#include "rt/env.h"

namespace qel::agent {

inline constexpr std::string_view kCacheDirEnv = "QEL_CACHE_DIR";

// --data-dir when given, else the default data directory.
std::filesystem::path resolve_data_dir(const AgentCli& cli, const rt::EnvLookup& env);

// The value QEL_CACHE_DIR is given when it is unset: the data directory joined with "cache".
// Nothing when the variable is set, even to an empty value. Creates nothing on disk.
std::optional<std::filesystem::path> cache_dir_default(const AgentCli& cli,
                                                       const rt::EnvLookup& env);

}  // namespace qel::agent
