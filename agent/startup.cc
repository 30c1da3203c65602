#include "agent/startup.h"

#include "agent/state.h"

namespace qel::agent {

std::filesystem::path resolve_data_dir(const AgentCli& cli, const rt::EnvLookup& env) {
  if (cli.data_dir) return std::filesystem::path(*cli.data_dir);
  return default_data_dir(env);
}

std::optional<std::filesystem::path> cache_dir_default(const AgentCli& cli,
                                                       const rt::EnvLookup& env) {
  if (env(kCacheDirEnv)) return std::nullopt;
  return resolve_data_dir(cli, env) / "cache";
}

}  // namespace qel::agent
