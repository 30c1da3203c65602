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

// True when nothing (not even a dangling symbolic link) is left at `path`.
bool clear_path(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return !ec;
}

}  // namespace

AppResult<RebootShim> prepare_reboot_shim(const fs::path& dir, std::string_view app,
                                          std::string_view version, std::string_view phase) {
  RebootShim shim;
  shim.dir = dir;
  shim.shim_dir = dir / kRebootShimDirName;
  std::error_code ec;
  fs::remove(dir / kRebootRequestFileName, ec);

  std::uint32_t count = 0;
  if (auto marker = read_phase_marker(dir);
      marker && marker->app == app && marker->version == version && marker->phase == phase) {
    count = marker->requested ? marker->reboot_count : plus_one(marker->reboot_count);
  }
  PhaseMarker fresh{std::string(app), std::string(version), std::string(phase), count, false};
  if (auto written = write_phase_marker(dir, fresh); !written) {
    return std::unexpected(written.error());
  }
  shim.reboot_count = count;
  if (count < kRebootBudget) shim.request_path = dir / kRebootRequestFileName;
  return shim;
}

rt::FsResult<ShimPlacement> place_shim_file(const fs::path& exe, const fs::path& shim) {
  std::error_code ec;
  fs::create_hard_link(exe, shim, ec);
  if (!ec) return ShimPlacement::HardLink;
  // A program whose file was replaced or removed has no name a link could follow.
  if (!exe.string().ends_with(" (deleted)")) {
    fs::create_symlink(exe, shim, ec);
    if (!ec) return ShimPlacement::SymbolicLink;
  }
  if (auto copied = copy_running_executable(shim); !copied) {
    return std::unexpected(copied.error());
  }
  return ShimPlacement::Copy;
}

AppResult<> place_reboot_shim(const RebootShim& shim) {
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
  // A shim that cannot be removed (a phase still running it) stays and serves this run too.
  if (!clear_path(path)) return {};
  if (auto placed = place_shim_file(*exe, path); !placed) {
    return std::unexpected(failure("install " + exe->string() + " as " + path.string() + ": " +
                                   rt::os_error_text(placed.error())));
  }
  return {};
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
