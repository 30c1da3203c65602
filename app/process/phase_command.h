// Which command a lifecycle phase runs, and the process command built from it: a phase script
// in the app directory wins over the command of the configuration document; an argument list
// has its variable references ("${NAME}") filled in; shell text is run unchanged.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/model/app_config.h"
#include "app/model/duration.h"
#include "app/model/phases.h"
#include "app/process/process_command.h"

namespace qel::app {

// A phase's variables by name (byte order); lookups are exact, letter case included.
using PhaseVars = std::map<std::string, std::string>;

// The resolved command of one phase. No command: the phase has nothing to run.
struct PhaseCommand {
  std::optional<CommandValue> command;
  std::optional<WholeSeconds> timeout;

  friend bool operator==(const PhaseCommand&, const PhaseCommand&) = default;
};

// The phase script "{phase}-{app}.ps1", else "{phase}-{app}.cmd", directly in `dir`, when
// something exists at that path (a path that cannot be examined counts as absent). There is
// no script when that name is not a plain file name (is_plain_file_name, param_files.h): an app
// name holding "/" must never name a file outside the app directory.
std::optional<std::filesystem::path> find_phase_script(const std::filesystem::path& dir,
                                                       std::string_view phase,
                                                       std::string_view app);

// The argument list that runs a script: its extension exactly "cmd" picks the cmd form, any
// other the PowerShell form (platform_shell.h maps both).
CommandValue script_command(const std::filesystem::path& script);

// The script when there is one, else the record's command. The timeout is the record's,
// parsed (a failure fails the resolution) whenever a script or the record's command is used;
// a record with a timeout but neither is not examined.
AppResult<PhaseCommand> resolve_phase_command(std::string_view phase, std::string_view app,
                                              const CommandPhase* record,
                                              const std::filesystem::path& dir);

// The "start" phase script, else the start record's command, else none.
std::optional<CommandValue> resolve_start_command(std::string_view app, const AppConfig& config,
                                                  const std::filesystem::path& dir);
// As resolve_start_command; none fails with "app config does not define a start command".
AppResult<CommandValue> require_start_command(std::string_view app, const AppConfig& config,
                                              const std::filesystem::path& dir);

// Fills each "${NAME}" from `vars`. Fails with "unterminated variable reference in {text}"
// or "lifecycle command references unset variable {NAME}". Values are not scanned again; a
// "$" not followed by "{" is an ordinary character.
AppResult<std::string> expand_vars(std::string_view text, const PhaseVars& vars);

// Program and arguments from a list, each element expanded (the first failure wins); an
// empty list fails with "lifecycle command argv cannot be empty".
AppResult<ProcessCommand> argv_command(const std::vector<std::string>& argv,
                                       const PhaseVars& vars);

// The shell-text form of a command: `text` run exactly as written (no references are filled
// in). The name keeps the command's role in the app model, where shell text is PowerShell's;
// here the platform shell runs it (platform_shell.h: /bin/sh -c TEXT).
ProcessCommand powershell_command(std::string_view text);

// From a command value: Argv through argv_command, Shell through powershell_command; `dir` becomes
// the working directory and `vars` the environment additions. Streams are left inherited.
AppResult<ProcessCommand> command_from_value(const CommandValue& value,
                                             const std::filesystem::path& dir,
                                             const PhaseVars& vars);

}  // namespace qel::app
