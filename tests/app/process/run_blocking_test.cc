#include "app/process/run_blocking.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

ProcessCommand sh(std::string script) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

TEST(ChildProcessBlocking, RunToEndGivesTheStatus) {
  const struct {
    const char* script;
    ExitStatus status;
  } cases[] = {{"exit 0", ExitStatus::exited(0)},
               {"exit 7", ExitStatus::exited(7)},
               {"kill -TERM $$", ExitStatus::signaled(SIGTERM)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto cmd = sh(c.script);
    cmd.stdout_mode = Stdio::Piped;  // counts as null here
    auto status = run_to_end(cmd);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, c.status);
  }
  ProcessCommand missing;
  missing.program = "qel-no-such-program";
  EXPECT_EQ(run_to_end(missing).error().message(), "No such file or directory (os error 2)");
}

TEST(ChildProcessBlocking, CaptureReadsBothStreams) {
  auto cmd = sh("printf 'out\\n'; printf 'err\\n' >&2; head -c 100000 /dev/zero; exit 3");
  auto r = run_captured(cmd, 10s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, ExitStatus::exited(3));
  EXPECT_EQ(r->out.size(), 4u + 100000u);
  EXPECT_TRUE(r->out.starts_with("out\n"));
  EXPECT_EQ(r->err, "err\n");
}

TEST(ChildProcessBlocking, CaptureKillsAChildPastItsLimit) {
  test::TempDir dir;
  const auto pid_file = dir / "pid";
  auto cmd = sh("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  // Long enough for a loaded machine to start the shell and record its pid first.
  auto r = run_captured(cmd, 2000ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "timed out after 2000 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Killed and reaped: gone from /proc.
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

  // A group leader takes what it started with it.
  const auto grandchild_file = dir / "grandchild";
  auto group = sh("sleep 30 & echo $! > '" + grandchild_file.string() + "'; wait");
  group.new_process_group = true;
  ASSERT_FALSE(run_captured(group, 2000ms).has_value());
  std::ifstream gin(grandchild_file);
  int grandchild = 0;
  gin >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(rt::testing::eventually_blocking([&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string text;
    // Gone, or a zombie of whoever adopted it.
    return !std::getline(stat, text) || text.find(") Z ") != std::string::npos;
  }));
}

// Something the command started holds its output open after the command ended: the run
// returns the command's own status once the limit passes.
TEST(ChildProcessBlocking, CaptureStopsReadingAtTheLimitAfterTheEnd) {
  auto cmd = sh("sleep 5 & echo started");
  cmd.new_process_group = true;
  auto r = run_captured(cmd, 2000ms);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, ExitStatus::exited(0));
  EXPECT_EQ(r->out, "started\n");
}

// Taking only what is buffered at the child's end: the run returns while what the command
// left behind still holds its output open, with everything the command itself wrote.
TEST(ChildProcessBlocking, CaptureCanStopAtTheChildsEnd) {
  test::TempDir dir;
  const auto pid_file = dir / "pid";
  auto cmd = sh("sleep 30 & echo $! > '" + pid_file.string() +
                "'; head -c 70000 /dev/zero; printf 'end\\n' >&2");
  cmd.new_process_group = true;
  auto r = run_captured(cmd, 20s, AfterExit::TakeBuffered);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, ExitStatus::exited(0));
  EXPECT_EQ(r->out.size(), 70000u);
  EXPECT_EQ(r->err, "end\n");
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace qel::app
