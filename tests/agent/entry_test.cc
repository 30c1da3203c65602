// The built executable: exit codes and output of the command line, and the reboot-shim hand-off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
    // An entry without a value unsets the variable for the child; leaving out the entry would not
    // say so.
    options.env[name] = std::nullopt;
  }
  // Applied last, so a case can set one of the removed variables again.
  for (auto& [k, v] : extra) options.env[k] = v;
  return options;
}

TEST(AgentEntry, UsageErrorsExitTwoWithTheUsageOnStandardError) {
  // Besides unknown, repeated and incomplete options, the parse refuses upper-case level and
  // format names, a host name as bind address and bytes that are not UTF-8. The two switches in
  // the environment are checked just as strictly: "1" and an empty value are errors, while "true"
  // is accepted in a later test.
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
    // Standard output stays empty, so a script that captures it never takes an error for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("Usage: qel-agent [OPTIONS] --server URL"), std::string::npos) << r.err;
  }
}

TEST(AgentEntry, HelpAndVersionExitZeroOnStandardOutput) {
  auto help = test::run_agent({"--help"}, clean_env());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("QELVO node agent\n")) << help.out;
  // Help that was asked for goes to standard output, with nothing on standard error, unlike the
  // usage text after an error.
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
  // The exit code tells the two stages apart: 2 for a command line that does not parse, 1 for a
  // run that fails afterwards.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exited with error"), std::string::npos) << r.err;
}

// A copy and a symbolic link of the agent under shim names, and one under another name.
TEST(RebootShimEntry, StartedAsShutdownItNeverReadsTheAgentCommandLine) {
  test::TempDir dir;
  // The name must be "shutdown" in any case, with or without ".exe". Anything added to it, as in
  // "shutdown2.exe" or "shutdown.old.exe", leaves the ordinary agent.
  const struct {
    const char* name;
    bool symlink;
    bool is_shim;
  } cases[] = {
      {"shutdown", false, true},         {"SHUTDOWN.exe", false, true},
      {"shutdown", true, true},          {"SHUTDOWN.exe", true, true},
      {"ShutDown.EXE", true, true},      {"shutdowns", true, false},
      {"shut-down.exe", true, false},    {"shutdown2.exe", true, false},
      {"shutdown.old.exe", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.symlink ? " (symlink)" : " (copy)"));
    // A directory per case, as the same name comes up both as copy and as link, and names
    // differing only in case would clash on some file systems.
    fs::path sub = dir / std::to_string(n++);
    fs::create_directory(sub);
    fs::path exe = sub / c.name;
    if (c.symlink) {
      // The link shows that the name the program is started under decides, not the name of the
      // file it leads to.
      fs::create_symlink(test::agent_binary(), exe);
    } else {
      fs::copy_file(test::agent_binary(), exe);
    }
    // Arguments that would make the agent print its version and exit 0.
    auto r = test::run_process({exe.string(), "--version"}, clean_env());
    if (c.is_shim) {
      // To the shim "--version" is just an argument that asks for no restart, so it refuses.
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "qel: phase may not power off the node\n");
    } else {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "qel-agent 0.4.1\n");
    }
  }
}

// The way lifecycle phases place the shim: the agent hard-linked (else copied) as "shutdown".
// Each request either lands whole in the request file or is refused with exit code 1.
TEST(RebootShimEntry, RecordsOnlyRestartRequestsWhileARequestPathIsGiven) {
  test::TempDir dir;
  fs::path exe = dir / "shutdown";
  std::error_code ec;
  // The error_code overload does not throw, so a temporary directory on another file system, where
  // hard links are impossible, falls through to the copy.
  fs::create_hard_link(test::agent_binary(), exe, ec);
  if (ec) fs::copy_file(test::agent_binary(), exe);

  const std::string request = (dir / "reboot-request").string();
  // The parent directory is never created, so opening the request file fails even though a path is
  // given.
  const std::string missing = (dir / "missing" / "reboot-request").string();
  constexpr const char* kRefused = "qel: phase may not power off the node\n";
  constexpr const char* kSpent = "qel: reboot budget exhausted; request refused\n";
  constexpr const char* kRecorded =
      "qel: reboot requested; the runtime restarts this node after the phase\n";
  // "/r" is taken in either case, but "-r" and "--reboot" only in lower case, and "/reboot" not at
  // all. The restart word may stand anywhere among the arguments. They are recorded joined by
  // single spaces plus a newline, so the empty argument leaves two spaces in a row and the \xff
  // byte stays as it is. The kind of request is checked before the path: "/s" without a path gets
  // the power-off refusal, not the budget message.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> request_env;
    int exit_code;
    std::string out, err;
    std::optional<std::string> recorded;  // the request file's content; none: not created
  } cases[] = {
      {{}, request, 1, "", kRefused, std::nullopt},
      {{"/s", "/t", "0"}, request, 1, "", kRefused, std::nullopt},
      {{"-R"}, request, 1, "", kRefused, std::nullopt},
      {{"--REBOOT"}, request, 1, "", kRefused, std::nullopt},
      {{"/reboot"}, request, 1, "", kRefused, std::nullopt},
      {{"/s"}, std::nullopt, 1, "", kRefused, std::nullopt},
      {{"/R", "/t", "5"}, request, 0, kRecorded, "", "/R /t 5\n"},
      {{"-r", "now"}, request, 0, kRecorded, "", "-r now\n"},
      {{"--server", "x", "--reboot", "", "\xff"},
       request,
       0,
       kRecorded,
       "",
       "--server x --reboot  \xff\n"},
      {{"/r"}, std::nullopt, 1, "", kSpent, std::nullopt},
      {{"/r"}, "", 1, "", kSpent, std::nullopt},
      {{"/r"},
       missing,
       1,
       "",
       "qel: reboot request could not be recorded: " + missing +
           ": No such file or directory (os error 2)\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.request_env.value_or("(unset)"));
    // Removes what an earlier case recorded, or the check that a refusal creates no file would
    // find it. A missing file is no error here.
    fs::remove(request);
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Without a value the variable is unset, with "" it is set but empty; the shim answers both
    // with the budget message.
    auto r = test::run_process(argv, clean_env({{"QEL_REBOOT_REQUEST", c.request_env}}));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.recorded) {
      // Read as raw bytes and compared whole, so a lost newline or an altered byte shows.
      std::ifstream in(request, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      EXPECT_EQ(content.str(), *c.recorded);
    } else {
      EXPECT_FALSE(fs::exists(request));
    }
  }
}

}  // namespace
}  // namespace qel
