/*
 * Settles the data and cache directories from the command line and the environment, and lifts the
 * process's descriptor limit.
 */
#include "agent/startup.h"

#include <sys/resource.h>

#include "agent/node/state.h"

namespace qel::agent {

std::filesystem::path resolve_data_dir(const AgentCli& cli, const rt::EnvLookup& env) {
  if (cli.data_dir) return std::filesystem::path(*cli.data_dir);
  return default_data_dir(env);
}

void raise_descriptor_limit() {
  rlimit limit{};
  // Equal limits leave nothing to raise, and after a failed read there is no hard limit to copy.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // an unlimited hard limit may be refused: then as it was
}

std::optional<std::filesystem::path> cache_dir_default(const AgentCli& cli,
                                                       const rt::EnvLookup& env) {
  if (env(kCacheDirEnv)) return std::nullopt;
  // With --data-dir /srv/a this gives /srv/a/cache.
  return resolve_data_dir(cli, env) / "cache";
}

}  // namespace qel::agent
