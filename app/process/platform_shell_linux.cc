/*
 * Builds the /bin/sh argument list for shell text or a script's path.
 */
#include "app/process/platform_shell.h"

namespace qel::app {

std::vector<std::string> platform_shell_argv(ShellForm form, std::string text_or_path) {
  switch (form) {
    case ShellForm::Text:
      return {"/bin/sh", "-c", std::move(text_or_path)};
    // Without "-c", sh takes its first argument as a script file to read.
    case ShellForm::PowerShellScript:
    case ShellForm::CmdScript:
      break;
  }
  return {"/bin/sh", std::move(text_or_path)};
}

}  // namespace qel::app
