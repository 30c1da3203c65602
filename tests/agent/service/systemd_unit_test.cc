// The systemd unit the repository ships, as systemd itself reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rt/fs.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The unit as configured for installation, with ExecStart naming the built executable, since
// systemd checks that it exists. Nothing is loaded into the host's systemd.
TEST(SystemdUnit, SystemdFindsNothingToCorrect) {
  auto analyze = find_on_path("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  auto unit = rt::read_file(QEL_SERVICE_UNIT);
  ASSERT_TRUE(unit) << unit.error().message() << " " << QEL_SERVICE_UNIT;
  const std::string exec = "\nExecStart=";
  const auto at = unit->find(exec);
  ASSERT_NE(at, std::string::npos);
  const auto program = at + exec.size();
  unit->replace(program, unit->find(' ', program) - program, test::agent_binary().string());

  test::TempDir dir;
  const auto file = dir / "qel-agent.service";
  ASSERT_TRUE(rt::write_file_atomic(file, *unit, std::filesystem::perms(0644)));
  auto r = test::run_process({analyze->string(), "verify", "--man=no", "--generators=no",
                              "--recursive-errors=no", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// The agent exits 0 only when it was asked to stop or the server terminated the node, which
// then must stay down: a restart would enroll it again. Every failure exits non-zero, and is
// restarted, but for a command line the agent refuses (exit status 2, as the built agent gives
// for an unknown option): the same command line would be refused again, every few seconds for
// ever.
TEST(SystemdUnit, RestartsTheAgentOnlyAfterAFailureThatARestartCanMend) {
  auto unit = rt::read_file(QEL_SERVICE_UNIT);
  ASSERT_TRUE(unit) << unit.error().message() << " " << QEL_SERVICE_UNIT;
  std::istringstream lines(*unit);
  std::string section;
  std::vector<std::string> restart;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('[')) section = line;
    if (section == "[Service]" && line.starts_with("Restart")) restart.push_back(line);
  }
  EXPECT_EQ(restart, (std::vector<std::string>{"Restart=on-failure", "RestartPreventExitStatus=2",
                                               "RestartSec=5"}));

  test::TempDir dir;
  auto refused = test::run_agent({"--server", "https://qel.example.com", "--data-dir",
                                  (dir / "data").string(), "--run-as-service", "--no-such-option"});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

}  // namespace
}  // namespace qel
