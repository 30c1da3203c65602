// The built executable: exit codes and output of the command line, and the reboot-shim hand-off.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// The agent's own variables removed, so the host's environment cannot change a result.
test::ProcessOptions clean_env(std::map<std::string, std::optional<std::string>> extra = {}) {
  test::ProcessOptions options;
  for (const char* name :
       {"QEL_AGENT_NO_OS_DNS", "QEL_AGENT_NO_POOL_LOOPBACK", "QEL_AGENT_TOKEN", "QEL_CACHE_DIR"}) {
    options.env[name] = std::nullopt;
  }
  for (auto& [k, v] : extra) options.env[k] = v;
  return options;
}

TEST(AgentEntry, UsageErrorsExitTwoWithTheUsageOnStandardError) {
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {{}, {}},
      {{"--server", "s", "--bogus"}, {}},
      {{"--server", "s", "positional"}, {}},
      {{"--server"}, {}},
      {{"--server", "s", "--token", "a", "--token", "b"}, {}},
      {{"--server", "s", "--log-level", "INFO"}, {}},
      {{"--server", "s", "--log-format", "JSON"}, {}},
      {{"--server", "s", "--dns-bind", "localhost:53"}, {}},
      {{"--server", "s\xff"}, {}},
      {{"--server", "s"}, {{"QEL_AGENT_NO_OS_DNS", "1"}}},
      {{"--server", "s"}, {{"QEL_AGENT_NO_POOL_LOOPBACK", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = test::run_agent(c.args, clean_env(c.env));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("Usage: qel-agent [OPTIONS] --server URL"), std::string::npos) << r.err;
  }
}

TEST(AgentEntry, HelpAndVersionExitZeroOnStandardOutput) {
  auto help = test::run_agent({"--help"}, clean_env());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("QELVO node agent\n")) << help.out;
  EXPECT_EQ(help.err, "");

  auto version = test::run_agent({"--version"}, clean_env());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "qel-agent 0.4.1\n");
  EXPECT_EQ(version.err, "");
}

TEST(AgentEntry, AValidCommandLineGetsPastTheParse) {
  // A URL the parse accepts as text but the agent refuses: the run mode reports it.
  auto r = test::run_agent({"--server", "ftp://qel.example.com", "--no-os-dns"},
                           clean_env({{"QEL_AGENT_NO_POOL_LOOPBACK", "true"}}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exited with error"), std::string::npos) << r.err;
}

// A copy and a symbolic link of the agent under shim names, and one under another name.
TEST(AgentEntry, StartedAsShutdownItNeverReadsTheAgentCommandLine) {
  test::TempDir dir;
  const struct {
    const char* name;
    bool symlink;
    bool is_shim;
  } cases[] = {
      {"shutdown", false, true},      {"SHUTDOWN.exe", false, true}, {"shutdown", true, true},
      {"SHUTDOWN.exe", true, true},   {"ShutDown.EXE", true, true},  {"shutdowns", true, false},
      {"shut-down.exe", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.symlink ? " (symlink)" : " (copy)"));
    fs::path sub = dir / std::to_string(n++);
    fs::create_directory(sub);
    fs::path exe = sub / c.name;
    if (c.symlink) {
      fs::create_symlink(test::agent_binary(), exe);
    } else {
      fs::copy_file(test::agent_binary(), exe);
    }
    // Arguments that would make the agent print its version and exit 0.
    auto r = test::run_process({exe.string(), "--version"}, clean_env());
    if (c.is_shim) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("shutdown:"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "qel-agent 0.4.1\n");
    }
  }
}

// The way lifecycle phases place the shim: a hard link to the agent named "shutdown".
TEST(AgentEntry, HardLinkedAsShutdownItNeverReadsTheAgentCommandLine) {
  test::TempDir dir;
  fs::path exe = dir / "shutdown";
  std::error_code ec;
  fs::create_hard_link(test::agent_binary(), exe, ec);
  if (ec) GTEST_SKIP() << "no hard link to the build tree from the temporary directory: " << ec;
  auto r = test::run_process({exe.string(), "--server", "http://127.0.0.1:1", "--version"},
                             clean_env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("shutdown:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qel
