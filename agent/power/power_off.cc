/*
 * Runs two external programs in turn, a PowerShell script and then the host's power-off command,
 * and can end the process afterwards. The script goes first because it needs a machine that is
 * still up, and run_program blocks, so the power-off command starts only once the script has
 * ended. No outcome of the script holds back the power-off; the results only choose which line is
 * logged.
 */
#include "agent/power/power_off.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/power/power_command.h"
#include "agent/commands/run_program.h"
#include "log/log.h"

namespace qel::agent {

namespace {

constexpr std::string_view kTarget = "qel_agent::runtime";

// Switches off automatic updates in the image, removes the agent's machine-wide data and its
// service, and always exits 0.
constexpr std::string_view kGeneralizeScript =
    "New-Item -Path 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU' -Force "
    "-ErrorAction SilentlyContinue | Out-Null; "
    "Set-ItemProperty -Path 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU' "
    "-Name 'NoAutoUpdate' -Value 1 -Type DWord -ErrorAction SilentlyContinue; "
    "Remove-Item -Path (Join-Path $env:ProgramData 'qel-agent') -Recurse -Force "
    "-ErrorAction SilentlyContinue; "
    "sc.exe delete qel-agent | Out-Null; "
    "exit 0";

}  // namespace

void generalize_and_power_off() {
  QEL_INFO(kTarget, "baking node terminated; powering off guest");
  QEL_INFO(kTarget, "generalizing baking disk before power-off");
  auto script = run_program("powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                           std::string(kGeneralizeScript)});
  // An error means no exit status was obtained, for instance because PATH holds no powershell; a
  // non-zero status means it ran and reported failure itself.
  if (!script) {
    QEL_WARN(kTarget, "generalize script failed to run; powering off anyway",
             {"error", script.error()});
  } else if (*script != 0) {
    QEL_WARN(kTarget, "generalize script exited non-zero; powering off anyway",
             {"status", *script});
  } else {
    QEL_INFO(kTarget, "baking disk generalized");
  }
  const PowerCommand power_off = power_off_command();
  auto shutdown = run_program(power_off.program, power_off.args);
  if (!shutdown || *shutdown != 0) {
    QEL_WARN(kTarget, "shutdown /s failed; guest will hit the bake liveness timeout");
  }
}

void power_off_baking_node() {
  generalize_and_power_off();
  // _Exit skips atexit handlers and static destructors and need not flush stdio, so buffered
  // output has to be written out first; nullptr covers every open output stream.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace qel::agent
