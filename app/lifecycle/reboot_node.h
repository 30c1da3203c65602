// Restarting the node after a phase asked for it, or, in fake mode, recording that it would.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "rt/env.h"

namespace qel::app {

enum class RebootOutcome {
  Issued,    // the restart command ran and exited with status 0
  Recorded,  // fake mode: the line was appended to the target file
  Failed,    // anything else
};

// QEL_REBOOT_EXEC as valid UTF-8 starting with "fake:" (lower case, exactly): the rest is the
// fake target file (possibly empty, which no file can be). Anything else, or unset: none, a
// real restart.
std::optional<std::filesystem::path> reboot_exec_override(const rt::EnvLookup& env = rt::get_env);

// With a fake target: appends `text` and a line feed to it (created when missing). Without:
// runs "shutdown -r now", found on the agent's own PATH (never the shim's directory, which
// only a phase's PATH holds), with the agent's standard streams, and waits for it. Errors are
// not reported beyond the outcome. Blocks: call it from the blocking pool.
RebootOutcome reboot_node(const std::optional<std::filesystem::path>& fake_target,
                          std::string_view text);

}  // namespace qel::app
