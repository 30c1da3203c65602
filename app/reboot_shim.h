// The agent executable doubles as the "shutdown" command that lifecycle phases call to ask for
// a reboot: started under that name, it acts as the reboot-request shim and nothing else.
#pragma once

#include <filesystem>
#include <optional>

namespace qel::app {

// True when the file name without its extension is "shutdown" in any letter case (exactly
// these eight ASCII letters): "shutdown", "SHUTDOWN.exe", "Shutdown.EXE".
bool is_reboot_shim_name(const std::filesystem::path& executable);

// Called first by the process entry, before its command line is read. When the running
// executable is the shim (by the name it was started under, or the file it runs from: a
// symbolic link keeps the first, a copy or hard link the second), handles the invocation and
// returns the exit code the process must end with at once; otherwise returns nothing and has no
// effect. Names that cannot be read as UTF-8 text never match.
std::optional<int> run_reboot_shim();

}  // namespace qel::app
