// Reboot requests of a lifecycle phase, and their budget: five honoured requests per app,
// version and phase.
//
// Around one phase: prepare_reboot_shim before it (counts an earlier run that ended without
// its bookkeeping), place_reboot_shim once the phase has a command to run; during it the shim
// may record a request; after a successful phase check_reboot_request, after a failed one
// clear_phase_reboot. The reboot
// directory holds one marker and one request file, so one phase with a shim at a time per
// directory. Every function here blocks on the file system: call them from the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/error.h"
#include "app/reboot_shim.h"
#include "rt/fs.h"

namespace qel::app {

// Requests are honoured while the count stands below this.
inline constexpr std::uint32_t kRebootBudget = 5;

inline constexpr std::string_view kRebootShimDirName = "reboot-shim";
inline constexpr std::string_view kRebootRequestFileName = "reboot-request";
// The shim's file name: the name a phase calls, found on its PATH.
inline constexpr std::string_view kShimFileName = "shutdown";

// What a phase left behind: a recorded request with the new count, or none.
struct RebootCheck {
  std::optional<std::uint32_t> requested_count;

  static RebootCheck none() { return {}; }
  static RebootCheck requested(std::uint32_t count) { return {count}; }
  bool reboot_requested() const { return requested_count.has_value(); }

  friend bool operator==(const RebootCheck&, const RebootCheck&) = default;
};

// Prepares `dir` (which exists) for one run of `phase` of the app `app` at `version`:
// 1. makes `dir` absolute (the phase runs in its app directory, and finds the shim on its
//    PATH and the request file by these paths);
// 2. removes a stale "reboot-request";
// 3. counts: the marker of the same app, version and phase (byte equality) keeps its count
//    when its request was recorded, and gains one (saturating) when it was not (that run ended
//    without its bookkeeping: the node went down during the phase); anything else gives 0;
// 4. writes the marker {app, version, phase, count, requested false} (its error unchanged),
//    keeping the marker file it found in `earlier_marker`.
// The shim's request path is present only while the count is below kRebootBudget. The shim
// itself is not placed yet (place_reboot_shim).
AppResult<RebootShim> prepare_reboot_shim(const std::filesystem::path& dir, std::string_view app,
                                          std::string_view version, std::string_view phase);

// Places the running agent as "shutdown" in `shim.shim_dir`, for a phase about to run. A
// phase must not run without it: its shutdown would find the system's own further down its
// PATH and restart or power off the node outside the budget.
// 1. creates the directory (with missing parents), else fails with "create {}: {}";
// 2. removes whatever is at the shim's path. What cannot be removed stays and serves only
//    when it is the running agent itself (a link to its very file that the phase can run);
//    anything else (a directory with entries, another program) fails with
//    "install {exe} as {shim}: {}" and the removal's system error;
// 3. place_shim_file with the running executable: fails with "locate the running binary: {}"
//    when that cannot be found, and with "install {exe} as {shim}: {}" and the system error
//    when nothing could be placed.
// A failure puts `earlier_marker` back (none: removes the marker), so the reboot history is
// as prepare_reboot_shim found it.
AppResult<> place_reboot_shim(const RebootShim& shim);

// How place_shim_file put the shim in place.
enum class ShimPlacement { HardLink, SymbolicLink, Copy };

// Puts the running executable, found at `exe`, at `shim` (where nothing is): a hard link to
// it where both are on one file system; else a symbolic link to `exe` (the name "shutdown" a
// phase calls it by still makes it the shim), unless `exe` is marked " (deleted)" (the file
// was replaced or removed since the start); else a copy (copy_running_executable). Each is
// kept only when a search of PATH would run it and, for a link, it reaches the running
// program's own file; else it is removed and the next is tried. Fails with the copy's error,
// or with errc::permission_denied for a copy the phase could not run (a file system mounted
// noexec).
rt::FsResult<ShimPlacement> place_shim_file(const std::filesystem::path& exe,
                                            const std::filesystem::path& shim);

// After a successful phase. When the shim recorded a request (its file existed and is now
// removed): the marker (or one with empty app, version and phase when it cannot be read) gets
// the shim's count plus one (saturating) and requested true, and the new count is returned;
// a failed write of the marker fails (the request is gone by then). Otherwise the marker and
// any request file are removed and no request is returned.
AppResult<RebootCheck> check_reboot_request(const RebootShim& shim);

// After a failed phase: removes the marker and the request file of `shim.dir`, ignoring any
// failure, so a reboot asked for by a failed phase is never carried out.
void clear_phase_reboot(const RebootShim& shim);
void clear_phase_reboot(const std::filesystem::path& dir);

}  // namespace qel::app
