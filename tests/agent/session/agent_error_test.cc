/*
 * Compares the text of each listed error with the exact wording expected, including a StateError
 * carried inside an AgentError.
 */
#include "agent/session/agent_error.h"

#include <gtest/gtest.h>

namespace qel::agent {
namespace {

TEST(AgentError, DisplayTexts) {
  const struct {
    AgentError error;
    std::string text;
  } cases[] = {
      {AgentError::InvalidServerUrl{"ftp://h", "unsupported scheme ftp"},
       R"(invalid server URL "ftp://h": unsupported scheme ftp)"},
      {AgentError::InvalidServerUrl{"http://h/\"a\\b\n\x01", "invalid uri character"},
       R"(invalid server URL "http://h/\"a\\b\n\u{1}": invalid uri character)"},
      {AgentError::InvalidServerUrl{"https://me:hunter2@h:1", "no trusted root"},
       R"(invalid server URL "https://me:***@h:1": no trusted root)"},
      {AgentError::RegistrationTokenRequired{},
       "registration token required: no node identity persisted and no --token given"},
      {AgentError::Message{"node rejected"}, "node rejected"},
      {AgentError::Cancelled{}, "cancelled"},
      {StateError::seed_file("/d/seed.key"),
       "seed file /d/seed.key is not a base64url 32-byte ed25519 seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace qel::agent
