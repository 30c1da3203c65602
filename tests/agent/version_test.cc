/*
 * Runs the agent binary with --version and expects the exact output line and exit code 0.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(AgentBinary, VersionPrintsNameAndVersionWithoutServer) {
  auto r = test::run_agent({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "qel-agent 0.4.1\n");
}

}  // namespace
}  // namespace qel
