#include <system_error>

#include "app/self_exe.h"

namespace qel::app {

namespace {

// The running program itself: opening it reaches the file the process runs, also once that
// file was removed or replaced.
constexpr const char* kSelfExe = "/proc/self/exe";

}  // namespace

rt::FsResult<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(kSelfExe, ec);
  if (ec) return std::unexpected(ec);
  return path;
}

rt::FsResult<> copy_running_executable(const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::copy_file(kSelfExe, to, fs::copy_options::none, ec);
  if (!ec) {
    fs::permissions(to,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ec);
    if (!ec) return {};
  }
  // Only a file this call created is removed: an existing one fails before anything is made.
  if (ec != std::errc::file_exists) {
    std::error_code ignored;
    fs::remove(to, ignored);
  }
  return std::unexpected(ec);
}

}  // namespace qel::app
