// How this platform runs shell text and script files.
//
// The command forms of the app model name Windows programs: a text runs as
// `powershell -Command TEXT`, a ".ps1" script as `powershell -File PATH` and a ".cmd" script
// as `cmd /C PATH`. On Linux the system shell takes their place, and this is the only place
// that says how; a port to another platform changes this function alone.
#pragma once

#include <string>
#include <vector>

namespace qel::app {

enum class ShellForm {
  Text,              // shell text:                      /bin/sh -c TEXT
  PowerShellScript,  // a ".ps1" script (any but ".cmd"): /bin/sh PATH
  CmdScript,         // a ".cmd" script:                  /bin/sh PATH
};

// The program and its arguments, program first.
std::vector<std::string> platform_shell_argv(ShellForm form, std::string text_or_path);

}  // namespace qel::app
