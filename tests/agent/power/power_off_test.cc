/*
 * Runs the power-off path of a baking node against shell scripts that take the place of powershell
 * and shutdown, and checks the log events, the commands run and the exit status. The fixture
 * points PATH at a directory of its own, each test installs the doubles it wants there, and these
 * append to a file that the test reads back. PATH belongs to the whole process, so the fixture
 * puts the saved value back when it is destroyed.
 */
#include "agent/power/power_off.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

// Doubles of the two platform commands, alone on PATH: nothing else can be found, so the
// machine's own shutdown is out of reach. Each records its name and arguments, one per line.
class PowerOffTest : public ::testing::Test {
 protected:
  PowerOffTest() {
    std::filesystem::create_directories(bin_);
    const char* path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    saved_path_ = path ? path : "";
    ::setenv("PATH", bin_.c_str(), 1);
  }
  ~PowerOffTest() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // exit_code empty: the command does not exist.
  void install(const std::string& name, std::optional<int> exit_code) {
    if (!exit_code) return;
    const auto file = bin_ / name;
    // A double called as shutdown with -P and now appends the line "shutdown [-P] [now]"; the
    // brackets show where each argument begins and ends. The temporary stream closes with this
    // statement, which matters because Linux refuses to execute a file that is still open for
    // writing.
    std::ofstream(file) << "#!/bin/sh\n"
                        << "printf '%s' '" << name << "' >> '" << record_.string() << "'\n"
                        << "for a in \"$@\"; do printf ' [%s]' \"$a\" >> '" << record_.string()
                        << "'; done\n"
                        << "printf '\\n' >> '" << record_.string() << "'\n"
                        << "exit " << *exit_code << "\n";
    ::chmod(file.c_str(), 0755);
  }

  std::vector<std::string> recorded() const {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path record_ = dir_ / "calls.txt";
  std::string saved_path_;
};

TEST_F(PowerOffTest, EveryOutcomeStillRequestsThePowerOff) {
  const struct {
    std::string name;
    std::optional<int> powershell, shutdown;
    std::vector<std::string> events;  // after the two opening events
  } cases[] = {
      {"all well", 0, 0, {"baking disk generalized"}},
      {"no powershell", std::nullopt, 0, {"generalize script failed to run; powering off anyway"}},
      {"script fails", 1, 0, {"generalize script exited non-zero; powering off anyway"}},
      {"shutdown fails",
       0,
       7,
       {"baking disk generalized", "shutdown /s failed; guest will hit the bake liveness timeout"}},
      {"no shutdown",
       0,
       std::nullopt,
       {"baking disk generalized", "shutdown /s failed; guest will hit the bake liveness timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh directory, a double from the previous case would still be found in a case
    // that wants it missing. The record goes too, because the doubles append to it.
    std::filesystem::remove_all(bin_);
    std::filesystem::create_directories(bin_);
    std::filesystem::remove(record_);
    install("powershell", c.powershell);
    install("shutdown", c.shutdown);
    test::LogRecorder logs;
    generalize_and_power_off();

    std::vector<std::string> expected = {"baking node terminated; powering off guest",
                                         "generalizing baking disk before power-off"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(logs.messages("qel_agent::runtime"), expected);

    const auto calls = recorded();
    std::vector<std::string> programs;
    for (const auto& line : calls) programs.push_back(line.substr(0, line.find(' ')));
    std::vector<std::string> ran;
    // This asks whether the double was installed, not how it exits: an exit code of 0 counts, and
    // so does a failing 7.
    if (c.powershell) ran.push_back("powershell");
    if (c.shutdown) ran.push_back("shutdown");
    EXPECT_EQ(programs, ran);
    if (c.shutdown) {
      EXPECT_EQ(calls.back(), "shutdown [-P] [now]");
    }
    // The whole script is one argument, so a single pair of brackets runs from New-Item to the
    // closing exit 0.
    if (c.powershell) {
      EXPECT_TRUE(calls[0].starts_with(
          "powershell [-NoProfile] [-ExecutionPolicy] [Bypass] [-Command] [New-Item "));
      EXPECT_NE(calls[0].find("'NoAutoUpdate' -Value 1"), std::string::npos);
      EXPECT_TRUE(calls[0].ends_with("; exit 0]"));
    }
  }
  // The table compares message texts only, so a separate run checks that the exit code, here 3,
  // reaches the event's status field.
  test::LogRecorder status;
  std::filesystem::remove_all(bin_);
  std::filesystem::create_directories(bin_);
  install("powershell", 3);
  generalize_and_power_off();
  EXPECT_EQ(status.find("generalize script exited non-zero; powering off anyway")->fields["status"],
            "3");
}

// Forks (no other thread runs here): the doubles record into this test's own directory.
TEST_F(PowerOffTest, ProcessEndsWithStatusZero) {
  install("powershell", 1);
  install("shutdown", 5);
  // The call runs in a forked child, so its exit leaves this test running. Both doubles fail, with
  // 1 and 5, and the status must still be 0.
  EXPECT_EXIT(power_off_baking_node(), ::testing::ExitedWithCode(0), "");
  ASSERT_EQ(recorded().size(), 2u);
  EXPECT_TRUE(recorded()[1].starts_with("shutdown"));
}

}  // namespace
}  // namespace qel::agent
