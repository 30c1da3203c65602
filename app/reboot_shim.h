// The agent executable doubles as the "shutdown" command that lifecycle phases call to ask for
// a reboot: started under that name, it acts as the reboot-request shim and nothing else. It
// only records the request in a file; the agent finds it after the phase
// (app/lifecycle/reboot_request.h) and restarts the node itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rt/fs.h"

namespace qel::app {

// The environment variable that names the request file during a phase that may reboot.
inline constexpr std::string_view kRebootRequestEnv = "QEL_REBOOT_REQUEST";

// The reboot shim prepared for one lifecycle phase, owned by the phase's caller while the
// phase runs. The phase's PATH starts with `shim_dir`; while the reboot budget lasts,
// QEL_REBOOT_REQUEST names `request_path`, where the shim records a request.
struct RebootShim {
  std::filesystem::path dir;                          // the reboot directory (the data directory)
  std::filesystem::path shim_dir;                     // `dir` / "reboot-shim"
  std::optional<std::filesystem::path> request_path;  // `dir` / "reboot-request"; none when spent
  std::uint32_t reboot_count = 0;  // the count written into the phase marker for this run
  // The marker file as this run found it (none: there was none to read), put back when the
  // shim cannot be placed: a phase that never ran counts for nothing.
  std::optional<std::string> earlier_marker{};

  friend bool operator==(const RebootShim&, const RebootShim&) = default;
};

// True when the file name without its extension is "shutdown" in any letter case (exactly
// these eight ASCII letters): "shutdown", "SHUTDOWN.exe", "Shutdown.EXE".
bool is_reboot_shim_name(const std::filesystem::path& executable);

// The restart flags a phase may pass: "--reboot", "-r", "/r" and "/R", exactly ("-R",
// "--REBOOT" and "/reboot" are none).
bool is_reboot_flag(std::string_view arg);

// Writes `content` as the whole request file (created or truncated, mode 0644).
rt::FsResult<> write_request_file(const std::filesystem::path& path, std::string_view content);

// Called first by the process entry, before its command line is read or logging starts. When
// the running executable is the shim (by the name it was started under, or the file it runs
// from: a symbolic link keeps the first, a copy or hard link the second), handles the
// invocation and returns the exit code the process must end with at once; otherwise returns
// nothing and has no effect. Names that cannot be read as UTF-8 text never match.
//
// As the shim: without a restart flag among the arguments it refuses ("qel: phase may not
// power off the node", exit 1); without a request path in QEL_REBOOT_REQUEST (unset or empty:
// the budget is spent) it refuses ("qel: reboot budget exhausted; request refused", exit 1);
// otherwise it writes all its arguments, joined by single spaces, and a line feed to the
// request file and exits 0, or 1 when that write fails. It never restarts anything.
std::optional<int> run_reboot_shim();

}  // namespace qel::app
