/*
 * Answers questions about the running program through the kernel's link to it, read as a path in
 * one case and opened or examined as a file in the others. Only the path form depends on the name
 * the file had; the copy and the identity check reach the file itself. System call failures are
 * turned into error codes or, in the two predicates, into false.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/self_exe.h"
#include "rt/fd.h"

namespace qel::app {

namespace {

// The running program itself: opening it reaches the file the process runs, also once that
// file was removed or replaced.
constexpr const char* kSelfExe = "/proc/self/exe";

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

rt::FsResult<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(kSelfExe, ec);
  if (ec) return std::unexpected(ec);
  return path;
}

rt::FsResult<> copy_running_executable(const std::filesystem::path& to) {
  rt::Fd source(::open(kSelfExe, O_RDONLY | O_CLOEXEC));
  // The error is taken from errno while the return value is built, before the descriptor's
  // destructor runs and could change errno.
  if (source.get() < 0) return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return std::unexpected(last_error());
  // A bare name such as "agent" has an empty parent, which open would reject; "." stands for the
  // working directory.
  std::filesystem::path parent = to.parent_path();
  if (parent.empty()) parent = ".";
  rt::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(last_error());
  using std::filesystem::perms;
  return rt::copy_file_atomic_at(
      dir.get(), to.filename().string(), source.get(), static_cast<std::uint64_t>(info.st_size),
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
          perms::others_exec);
}

bool is_running_executable(const std::filesystem::path& file) {
  struct stat running {};
  struct stat given {};
  // Inode numbers are unique only within one file system, so the device must match too. A failed
  // stat on either side gives false.
  return ::stat(kSelfExe, &running) == 0 && ::stat(file.c_str(), &given) == 0 &&
         running.st_dev == given.st_dev && running.st_ino == given.st_ino;
}

bool is_executable_file(const std::filesystem::path& file) {
  struct stat st {};
  // The regular-file test is needed because directories usually carry execute bits as well. The
  // access call judges by the real user and group, not the effective ones.
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(file.c_str(), X_OK) == 0;
}

}  // namespace qel::app
