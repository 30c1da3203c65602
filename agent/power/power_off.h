// Powering off a terminated baking node: the disk is generalized for imaging, then the machine
// is shut down.
#pragma once

namespace qel::agent {

// Runs `powershell` with the generalize script, then the host's power-off command
// (power_command.h), both by name through PATH, logging each outcome; every failure is logged
// and passed over. Blocks while the two commands run.
void generalize_and_power_off();

// generalize_and_power_off, then ends the process with exit status 0 at once (nothing else
// runs; standard streams are flushed first).
[[noreturn]] void power_off_baking_node();

}  // namespace qel::agent
