#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "agent/node/data_dir_lock.h"

namespace qel::agent {
namespace {

// The pid the lock file names: digits and a line feed, as the holder wrote them.
std::optional<std::int64_t> named_pid(int fd) {
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  std::int64_t pid = 0;
  const char* end = text + n;
  const auto [last, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || pid <= 0 || last == text || (last != end && *last != '\n')) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace

StateResult<DataDirLock> lock_data_dir(const std::filesystem::path& dir) {
  const auto path = dir / kDataDirLockFileName;
  const auto failed = [&path](int error) {
    return std::unexpected(
        StateError::io("lock data dir", path, std::error_code(error, std::system_category())));
  };
  // Non-blocking: a FIFO planted there is refused below, never waited on.
  rt::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(EINVAL);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(StateError::in_use(dir, named_pid(fd.get())));
    return failed(errno);
  }
  // Only for the message of an agent started beside this one: the lock holds without it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) {
    const ssize_t written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
    static_cast<void>(written);
  }
  return DataDirLock(std::move(fd));
}

}  // namespace qel::agent
