#include "rt/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qel::rt {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error that close() can carry for a written file.
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

}  // namespace

FsResult<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

FsResult<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                             std::filesystem::perms mode, Overwrite overwrite) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string pattern = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  const char* temp_path = temp.data();
  auto give_up = [&](std::error_code ec) -> FsResult<> {
    ::unlink(temp_path);
    return std::unexpected(ec);
  };

  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return give_up(last_error());
  if (auto ec = write_all(fd.get(), bytes)) return give_up(ec);
  if (::fsync(fd.get()) != 0) return give_up(last_error());
  if (auto ec = fd.close()) return give_up(ec);
  if (overwrite == Overwrite::Replace) {
    if (::rename(temp_path, path.c_str()) != 0) return give_up(last_error());
  } else {
    // link() refuses an existing target, where rename() would replace it.
    int linked = ::link(temp_path, path.c_str());
    std::error_code ec = last_error();
    ::unlink(temp_path);
    if (linked != 0) return std::unexpected(ec);
  }
  if (auto ec = sync_directory(dir)) return std::unexpected(ec);
  return {};
}

FsResult<> create_directories(const std::filesystem::path& dir, std::filesystem::perms mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    std::error_code mkdir_error = last_error();
    // Lost a race with another creator, or the path ends in "." or "..".
    if (mkdir_error == std::errc::file_exists && std::filesystem::is_directory(dir, ec)) return {};
    return std::unexpected(mkdir_error);
  }
  // mkdir() applies the umask; the mode asked for is the mode wanted.
  if (::chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace qel::rt
