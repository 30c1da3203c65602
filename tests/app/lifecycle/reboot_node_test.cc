/*
 * Checks both ways a restart can go. reboot_exec_override turns QEL_REBOOT_EXEC into a target path
 * or nothing; given a path, reboot_node appends a line to that file, and given none it runs
 * shutdown from PATH. The outcome tells them apart: Recorded for a written line, Issued for a
 * shutdown that exits with 0, Failed for the failures tried here.
 */
#include "app/lifecycle/reboot_node.h"

#include <gtest/gtest.h>

#include <map>

#include "rt/fs.h"
#include "tests/support/command_doubles.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// Answers for one name only, so a lookup of another variable would show as a missing target.
rt::EnvLookup env_with(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == "QEL_REBOOT_EXEC") return value;
    return std::nullopt;
  };
}

TEST(RebootShimRestart, OnlyALowerCaseFakePrefixSelectsTheFakeTarget) {
  // "fake:" alone still selects the fake target, with an empty path, so it does not turn into a
  // real restart.
  const struct {
    std::optional<std::string> value;
    std::optional<fs::path> target;
  } cases[] = {
      {"fake:/p", fs::path("/p")},
      {"fake:", fs::path("")},
      {"fake:relative/file", fs::path("relative/file")},
      {"FAKE:/p", std::nullopt},
      {"Fake:/p", std::nullopt},
      {"fake", std::nullopt},
      {"real", std::nullopt},
      {"", std::nullopt},
      {"fake:/p\xff", std::nullopt},  // not text
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(reboot_exec_override(env_with(c.value)), c.target);
  }
}

TEST(RebootShimRestart, TheFakeTargetGetsOneLinePerRestart) {
  test::TempDir dir;
  const auto target = dir / "reboots.log";
  EXPECT_EQ(reboot_node(target, "web install"), RebootOutcome::Recorded);
  EXPECT_EQ(reboot_node(target, "db install"), RebootOutcome::Recorded);
  EXPECT_EQ(rt::read_file(target).value_or(""), "web install\ndb install\n");

  // A target that cannot be written fails: an empty path, a missing parent directory, a directory
  // itself.
  EXPECT_EQ(reboot_node(fs::path(""), "web install"), RebootOutcome::Failed);
  EXPECT_EQ(reboot_node(dir / "missing" / "reboots.log", "web install"), RebootOutcome::Failed);
  EXPECT_EQ(reboot_node(dir.path(), "web install"), RebootOutcome::Failed);
}

// The real restart, with a double of shutdown alone on PATH: the machine's own cannot be
// found.
TEST(RebootShimRestart, TheRealRestartRunsShutdownFromPath) {
  const struct {
    const char* name;
    std::optional<int> exit_code;  // none: there is no shutdown at all
    RebootOutcome outcome;
  } cases[] = {
      {"restart accepted", 0, RebootOutcome::Issued},
      {"restart refused", 3, RebootOutcome::Failed},
      {"no shutdown", std::nullopt, RebootOutcome::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so calls() holds that case's calls alone.
    test::CommandDoubles doubles(test::CommandDoubles::Path::Alone);
    if (c.exit_code) doubles.install("shutdown", *c.exit_code);
    EXPECT_EQ(reboot_node(std::nullopt, "web install"), c.outcome);
    std::vector<std::string> expected;
    if (c.exit_code) expected.push_back("shutdown [-r] [now]");
    EXPECT_EQ(doubles.calls(), expected);
  }
}

}  // namespace
}  // namespace qel::app
