#include "app/lifecycle/reboot_request.h"

#include <limits>
#include <string>
#include <system_error>

#include "app/lifecycle/phase_marker.h"
#include "app/self_exe.h"
#include "rt/os_error.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

std::uint32_t plus_one(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

AppError failure(std::string message) { return AppError(AppErrorKind::Other, std::move(message)); }

// Removes what is at `path` (a symbolic link itself, never its target; a directory only when
// empty); the error when something is left.
std::error_code clear_path(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return ec;
}

// What a phase's search of PATH for "shutdown" runs at `path` is the running agent itself
// (through a hard or symbolic link), which acts as the shim under that name.
bool serves_as_shim(const fs::path& path) {
  return is_running_executable(path) && is_executable_file(path);
}

AppResult<> place_shim(const RebootShim& shim) {
  std::error_code ec;
  fs::create_directories(shim.shim_dir, ec);
  if (ec) {
    return std::unexpected(
        failure("create " + shim.shim_dir.string() + ": " + rt::os_error_text(ec)));
  }
  fs::remove(shim.shim_dir / "shutdown.cmd", ec);
  auto exe = running_executable();
  if (!exe) {
    return std::unexpected(failure("locate the running binary: " + rt::os_error_text(exe.error())));
  }
  const auto path = shim.shim_dir / kShimFileName;
  const auto cannot_place = [&](const std::error_code& error) {
    return std::unexpected(failure("install " + exe->string() + " as " + path.string() + ": " +
                                   rt::os_error_text(error)));
  };
  if (auto left = clear_path(path)) {
    // Something that cannot be removed serves only when it is the agent itself: a search of
    // PATH passes a directory by, and would run any other program as the phase's shutdown.
    if (serves_as_shim(path)) return {};
    return cannot_place(left);
  }
  if (auto placed = place_shim_file(*exe, path); !placed) return cannot_place(placed.error());
  return {};
}

}  // namespace

AppResult<RebootShim> prepare_reboot_shim(const fs::path& dir, std::string_view app,
                                          std::string_view version, std::string_view phase) {
  RebootShim shim;
  // The phase runs in its app directory, where a relative shim directory on its PATH would
  // name nothing: its shutdown would reach the system's own further down the PATH.
  std::error_code ec;
  shim.dir = fs::absolute(dir, ec);
  if (ec) shim.dir = dir;
  shim.shim_dir = shim.dir / kRebootShimDirName;
  fs::remove(shim.dir / kRebootRequestFileName, ec);

  shim.earlier_marker = read_phase_marker_file(shim.dir);
  std::uint32_t count = 0;
  if (auto marker = shim.earlier_marker ? decode_phase_marker(*shim.earlier_marker) : std::nullopt;
      marker && marker->app == app && marker->version == version && marker->phase == phase) {
    count = marker->requested ? marker->reboot_count : plus_one(marker->reboot_count);
  }
  PhaseMarker fresh{std::string(app), std::string(version), std::string(phase), count, false};
  if (auto written = write_phase_marker(shim.dir, fresh); !written) {
    return std::unexpected(written.error());
  }
  shim.reboot_count = count;
  if (count < kRebootBudget) shim.request_path = shim.dir / kRebootRequestFileName;
  return shim;
}

rt::FsResult<ShimPlacement> place_shim_file(const fs::path& exe, const fs::path& shim) {
  std::error_code ec;
  fs::create_hard_link(exe, shim, ec);
  if (!ec) {
    if (serves_as_shim(shim)) return ShimPlacement::HardLink;
    clear_path(shim);
  }
  // A program whose file was replaced or removed has no name a link could follow.
  if (!exe.string().ends_with(" (deleted)")) {
    fs::create_symlink(exe, shim, ec);
    if (!ec) {
      if (serves_as_shim(shim)) return ShimPlacement::SymbolicLink;
      clear_path(shim);
    }
  }
  if (auto copied = copy_running_executable(shim); !copied) {
    return std::unexpected(copied.error());
  }
  // A copy on a file system mounted noexec: the phase's search would pass it by.
  if (!is_executable_file(shim)) {
    clear_path(shim);
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return ShimPlacement::Copy;
}

AppResult<> place_reboot_shim(const RebootShim& shim) {
  auto placed = place_shim(shim);
  if (!placed) restore_phase_marker_file(shim.dir, shim.earlier_marker);
  return placed;
}

AppResult<RebootCheck> check_reboot_request(const RebootShim& shim) {
  std::error_code ec;
  if (shim.request_path && fs::remove(*shim.request_path, ec) && !ec) {
    auto marker = read_phase_marker(shim.dir).value_or(PhaseMarker{});
    marker.reboot_count = plus_one(shim.reboot_count);
    marker.requested = true;
    if (auto written = write_phase_marker(shim.dir, marker); !written) {
      return std::unexpected(written.error());
    }
    return RebootCheck::requested(marker.reboot_count);
  }
  clear_phase_reboot(shim.dir);
  return RebootCheck::none();
}

void clear_phase_reboot(const RebootShim& shim) { clear_phase_reboot(shim.dir); }

void clear_phase_reboot(const fs::path& dir) {
  std::error_code ignored;
  fs::remove(phase_marker_path(dir), ignored);
  fs::remove(dir / kRebootRequestFileName, ignored);
}

}  // namespace qel::app
