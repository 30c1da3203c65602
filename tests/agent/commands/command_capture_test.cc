// The command runner of the node-network integrations against real programs.
#include "agent/commands/command_capture.h"

#include <gtest/gtest.h>

namespace qel::agent {
namespace {

using namespace std::chrono_literals;

TEST(CommandRunner, ReportsTheOutcomeOfRealPrograms) {
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    CapturedCommand expected;
  } cases[] = {
      {"success", "true", {}, {"", "", true}},
      {"exit code 1", "false", {}, {"", "", false}},
      {"not found", "qel-no-such-program", {}, {"", "No such file or directory (os error 2)", false}},
      // Arguments reach the program as they are: no shell expands them.
      {"arguments", "printf", {"%s|", "a b", "$HOME", "*"}, {"a b|$HOME|*|", "", true}},
      {"standard error trimmed and made UTF-8",
       "sh",
       {"-c", "printf ' out \\n'; printf '\\t bad \\377 byte \\n\\n' >&2; exit 2"},
       {" out \n", "bad \xef\xbf\xbd byte", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = capture_command(c.program, c.args);
    EXPECT_EQ(r.stdout_text, c.expected.stdout_text);
    EXPECT_EQ(r.output, c.expected.output);
    EXPECT_EQ(r.success, c.expected.success);
  }
}

// Both streams are read while the command writes: a full pipe would stall it for good.
TEST(CommandRunner, ReadsAMebibyteOnEachStreamAtOnce) {
  const std::string mib = "head -c 1048576 /dev/zero | tr '\\0' ";
  auto r = capture_command("sh", {"-c", "(" + mib + "e >&2) & " + mib + "o; wait"});
  ASSERT_TRUE(r.success) << r.output;
  EXPECT_EQ(r.stdout_text, std::string(1 << 20, 'o'));
  EXPECT_EQ(r.output, std::string(1 << 20, 'e'));
}

TEST(CommandRunner, KillsACommandPastItsLimit) {
  auto r = capture_command("sleep", {"5"}, 200ms);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.output, "timed out after 200 ms");
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(capture_command("sleep", {"5"}, 1s).output, "timed out after 1 s");
}

}  // namespace
}  // namespace qel::agent
