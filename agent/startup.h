// What the process entry settles between the command line and logging.
#pragma once

#include <filesystem>
#include <optional>

#include "agent/cli.h"
#include "rt/env.h"

namespace qel::agent {

inline constexpr std::string_view kCacheDirEnv = "QEL_CACHE_DIR";

// The malloc arenas the agent's threads share (rt::limit_malloc_arenas): with one per thread,
// every channel the server closes and the agent reopens leaves each arena holding the largest
// log backlog sent so far, about 60 KB more resident memory per reopened channel until the
// capture buffer is full (some 25 MB).
inline constexpr int kMallocArenas = 1;

// --data-dir when given, else the default data directory.
std::filesystem::path resolve_data_dir(const AgentCli& cli, const rt::EnvLookup& env);

// Raises the soft limit on open descriptors to the hard limit: every connection the agent
// holds or serves takes one, and a low soft limit is no protection the agent relies on (its
// DNS listener bounds its own connections). Failure leaves the limit as it was.
void raise_descriptor_limit();

// The value QEL_CACHE_DIR is given when it is unset: the data directory joined with "cache".
// Nothing when the variable is set, even to an empty value. Creates nothing on disk.
std::optional<std::filesystem::path> cache_dir_default(const AgentCli& cli,
                                                       const rt::EnvLookup& env);

}  // namespace qel::agent
