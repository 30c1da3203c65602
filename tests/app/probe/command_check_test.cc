#include "app/probe/command_check.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "rt/runtime.h"
#include "rt/task.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually_blocking;

class CommandProbe : public ::testing::Test {
 protected:
  Result<> check(const CommandValue& command, std::chrono::milliseconds timeout = 20s) {
    return runtime.block_on(run_command_check(command, context, timeout));
  }

  // The pid the command wrote to "pid" in the working directory, or 0.
  int recorded_pid() const {
    std::ifstream in(dir / "pid");
    int pid = 0;
    in >> pid;
    return pid;
  }

  rt::Runtime runtime{2};
  test::TempDir dir;
  ProbeContext context{dir.path(), std::nullopt, {{"PORT", "8080"}}, {}};
};

TEST_F(CommandProbe, ExitCodeZeroPassesAndAnythingElseFails) {
  const std::string sh = "/bin/sh";
  const struct {
    const char* name;
    CommandValue command;
    std::string failure;  // empty: passes
  } cases[] = {
      {"exit 0", CommandValue::shell("exit 0"), ""},
      {"exit 3", CommandValue::shell("exit 3"), "probe command exited with exit code: 3"},
      {"killed", CommandValue::argv({sh, "-c", "kill -9 $$"}), "probe command exited with signal: 9"},
      {"variables and working directory",
       CommandValue::argv({sh, "-c", "test \"$PORT\" = \"$1\" && test \"$(pwd -P)\" = \"$2\"",
                           "sh", "${PORT}", std::filesystem::canonical(dir.path()).string()}),
       ""},
      // Output goes nowhere; a pipe nobody read would stall the command into the timeout.
      {"much output", CommandValue::shell("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"),
       ""},
      {"missing program", CommandValue::argv({"/nonexistent/probe-program"}),
       "probe command failed to start: No such file or directory (os error 2)"},
      {"unset variable", CommandValue::argv({"echo", "${X}"}),
       "probe command: lifecycle command references unset variable X"},
      {"empty argument list", CommandValue::argv({}),
       "probe command: lifecycle command argv cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check(c.command);
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
}

TEST_F(CommandProbe, TimedOutCommandIsKilledAndReaped) {
  const auto result = check(CommandValue::shell("echo $$ > pid; exec sleep 30"), 1s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "probe command timed out");
  const int pid = recorded_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);  // not even a zombie is left
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(CommandProbe, AbortedCheckLeavesTheCommandRunning) {
  // The check borrows the command and the context: both outlive the task.
  const auto command = CommandValue::shell("echo $$ > pid; exec sleep 30");
  auto task = rt::spawn(runtime.executor(), run_command_check(command, context, 60s));
  ASSERT_TRUE(eventually_blocking([&] { return recorded_pid() > 0; }));
  task.abort();
  EXPECT_FALSE(runtime.block_on(task.join()));  // ended without a result

  const int pid = recorded_pid();
  EXPECT_EQ(::kill(pid, 0), 0);
  // Once it ends, the reaper collects it: the pid goes away entirely.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually_blocking([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }));
}

}  // namespace
}  // namespace qel::app
