/*
 * Checks which cache directory cache_dir_default proposes for a given command line and
 * environment. The environment is a map behind a lookup function, so the process's real variables
 * play no part.
 */
#include "agent/startup.h"

#include <gtest/gtest.h>

#include <map>

namespace qel::agent {
namespace {

// The lambda keeps its own copy of the map, so the lookup stays valid after the argument is gone.
rt::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CacheDirDefault, FollowsTheDataDirectoryUnlessTheVariableIsSet) {
  AgentCli with_dir;
  with_dir.data_dir = "/srv/qel";
  AgentCli without_dir;
  const struct {
    const AgentCli* cli;
    std::map<std::string, std::string> env;
    // nullopt means no default is proposed because QEL_CACHE_DIR is present, even when a data
    // directory is given.
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {&with_dir, {{"HOME", "/home/u"}}, "/srv/qel/cache"},
      {&without_dir, {{"HOME", "/home/u"}}, "/home/u/.local/share/qel-agent/cache"},
      {&without_dir, {{"XDG_STATE_HOME", "/state"}}, "/state/qel-agent/cache"},
      {&without_dir, {}, "./qel-agent/cache"},
      {&with_dir, {{"QEL_CACHE_DIR", "/elsewhere"}}, std::nullopt},
      {&without_dir, {{"QEL_CACHE_DIR", ""}}, std::nullopt},  // set, even empty: left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.value_or("(unchanged)").string());
    EXPECT_EQ(cache_dir_default(*c.cli, env_of(c.env)), c.expected);
  }
}

}  // namespace
}  // namespace qel::agent
