#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/process/param_files.h"
#include "rt/env.h"
#include "rt/os_error.h"

namespace qel::app {

namespace {

AppError other(std::string message) { return AppError(AppErrorKind::Other, std::move(message)); }

std::filesystem::path temp_dir() {
  auto dir = rt::get_env("TMPDIR");
  if (!dir || dir->empty()) return "/tmp";
  return *dir;
}

// Nanoseconds since the epoch in decimal, exact for any clock reading.
AppResult<std::string> epoch_nanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0)
    return std::unexpected(other(fmt::format(
        "system clock before epoch: the clock reads {} seconds before it", -now.tv_sec)));
  if (now.tv_sec == 0) return std::to_string(now.tv_nsec);
  return fmt::format("{}{:09}", now.tv_sec, now.tv_nsec);
}

AppError write_error(const std::filesystem::path& path, int err) {
  return other(fmt::format("write {}: {}", path.string(), rt::os_error_text(err)));
}

AppError create_error(const std::filesystem::path& dir, int err) {
  return other(fmt::format("create {}: {}", dir.string(), rt::os_error_text(err)));
}

// A new file only: O_EXCL refuses an existing file, a hard link to another file and a
// symbolic link alike. A file left half-written is removed: a failed build must leave no
// parameter file behind.
AppResult<> write_new_file(const std::filesystem::path& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(write_error(path, errno));
  int error = 0;
  // The umask can only take bits away; set the mode exactly.
  if (::fchmod(fd, 0600) != 0) error = errno;
  while (error == 0 && !contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR && error == 0) error = errno;
  if (error == 0) return {};
  ::unlink(path.c_str());
  return std::unexpected(write_error(path, error));
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

AppResult<std::filesystem::path> write_param_file(const std::filesystem::path& dir,
                                                  std::string_view name, std::string_view contents,
                                                  ParamFileName naming) {
  if (!is_plain_file_name(name))
    return std::unexpected(AppError(AppErrorKind::InvalidInput,
                                    fmt::format("parameter name \"{}\" is not a plain file name",
                                                name.substr(0, name.find('\0')))));
  auto path = dir / std::string(name);
  if (naming == ParamFileName::Temporary) {
    auto nanos = epoch_nanos();
    if (!nanos) return std::unexpected(nanos.error());
    path = dir / fmt::format("qel-param-{}-{}-{}", ::getpid(), name, *nanos);
  }
  if (auto ok = write_new_file(path, contents); !ok) return std::unexpected(ok.error());
  return path;
}

AppResult<std::filesystem::path> create_private_temp_dir() {
  const auto pattern = (temp_dir() / "qel-params-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    const int err = errno;
    return std::unexpected(create_error(pattern, err));
  }
  std::filesystem::path dir(name.data());
  if (::chmod(dir.c_str(), 0700) != 0) {
    const int err = errno;
    ::rmdir(dir.c_str());
    return std::unexpected(create_error(dir, err));
  }
  return dir;
}

AppResult<std::filesystem::path> prepare_params_dir(const rt::AnchoredDir& app_dir) {
  const std::string name(kParamsDirName);
  const auto dir = app_dir.path() / name;
  auto parent = rt::open_anchored_dir(app_dir, true);
  if (!parent) return std::unexpected(create_error(dir, parent.error().value()));
  static_cast<void>(rt::remove_all_at(parent->get(), name));
  // A new directory only: one that reappeared in between (or a link put there) fails.
  if (::mkdirat(parent->get(), name.c_str(), 0700) != 0) {
    return std::unexpected(create_error(dir, errno));
  }
  // mkdirat applies the umask: the private mode is set exactly after it, on the directory
  // just made (a link put in its place fails the open).
  auto made = rt::open_directory_nofollow(parent->get(), name, false);
  if (!made || ::fchmod(made->get(), 0700) != 0) {
    const int err = made ? errno : made.error().value();
    ::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR);
    return std::unexpected(create_error(dir, err));
  }
  return dir;
}

void remove_params_dir(const rt::AnchoredDir& app_dir) {
  auto parent = rt::open_anchored_dir(app_dir, false);
  if (parent) static_cast<void>(rt::remove_all_at(parent->get(), std::string(kParamsDirName)));
}

}  // namespace qel::app
