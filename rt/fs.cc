#include "rt/fs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "rt/fd.h"
#include "rt/fresh_memory.h"

namespace qel::rt {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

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

namespace {

// The size a regular file has now; 0 for an empty file or anything else.
std::size_t regular_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    return static_cast<std::size_t>(info.st_size);
  }
  return 0;
}

// Reads from the current offset to the end of the file, appending to `out`.
std::error_code read_rest(int fd, std::string& out) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A regular file is read straight into a string of its size, neither filled first nor copied
// while it grows: a large file is held once and written once, into pages faulted in together
// (huge ones where the kernel has them) rather than one fault per page. Whatever its size
// said, reading goes on to the end of the file.
FsResult<std::string> read_open_file(int fd) {
  std::error_code error;
  std::string out;
  const std::size_t expected = regular_size(fd);
  out.resize_and_overwrite(expected, [&](char* data, std::size_t size) {
    prefault_huge_pages(data, expected);
    std::size_t filled = 0;
    while (filled < size) {
      ssize_t n = ::read(fd, data + filled, size - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = last_error();
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    return filled;
  });
  if (error) return std::unexpected(error);
  if (auto rest = read_rest(fd, out)) return std::unexpected(rest);
  return out;
}

// Pieces of a mapped file copied and handed on at a time: small enough to be handed on while
// still in the cache.
constexpr std::size_t kMappedPiece = std::size_t{1} << 20;
// Mapped at a time: a mapped file's pages count as the process's resident memory.
constexpr std::size_t kMappedWindow = std::size_t{16} << 20;

// Copies [at, at + length) of the file into `data` + `at` through a mapping, piece by piece;
// false when the window cannot be mapped.
bool copy_mapped(int fd, std::size_t at, std::size_t length, char* data,
                 const std::function<void(std::string_view)>& piece) {
  void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(at));
  if (mapped == MAP_FAILED) return false;
  const auto* from = static_cast<const char*>(mapped);
  for (std::size_t done = 0; done < length; done += kMappedPiece) {
    const std::size_t n = std::min(kMappedPiece, length - done);
    std::memcpy(data + at + done, from + done, n);
    if (piece) piece(std::string_view(data + at + done, n));
  }
  ::munmap(mapped, length);
  return true;
}

}  // namespace

FsResult<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  return read_open_file(fd.get());
}

FsResult<std::string> read_file_mapped(const std::filesystem::path& path,
                                       const std::function<void(std::string_view)>& piece) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  const std::size_t size = regular_size(fd.get());
  std::string out;
  // The file's size, not the one the callback is given: g++ 12's library hands it the capacity
  // it chose, which may be larger.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    prefault_huge_pages(data, size);
    std::size_t at = 0;
    while (at < size && copy_mapped(fd.get(), at, std::min(kMappedWindow, size - at), data, piece)) {
      at += std::min(kMappedWindow, size - at);
    }
    return at;
  });
  // What could not be mapped (not a regular file, an empty one, or a file system that cannot
  // map), and whatever was appended since the size was taken, is read on to the end.
  const std::size_t mapped = out.size();
  if (::lseek(fd.get(), static_cast<off_t>(mapped), SEEK_SET) < 0) return std::unexpected(last_error());
  if (auto rest = read_rest(fd.get(), out)) return std::unexpected(rest);
  if (piece && out.size() > mapped) piece(std::string_view(out).substr(mapped));
  return out;
}

FsResult<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto kind_error = [](const struct stat& st) -> std::error_code {
    if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    return {};
  };
  // Looked at before it is opened: opening a device can act on it, and opening a FIFO waits
  // for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (auto ec = kind_error(st)) return std::unexpected(ec);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(last_error());
  // The name may have been pointed elsewhere in between.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (auto ec = kind_error(st)) return std::unexpected(ec);
  std::string out(max_bytes + 1, '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  out.resize(have);
  return out;
}

namespace {

// The steps of write_file_atomic around `fill`, which writes the content to the open
// temporary file.
template <class Fill>
FsResult<> replace_atomically(const std::filesystem::path& path, std::filesystem::perms mode,
                              Overwrite overwrite, Fill fill) {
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
  if (std::error_code ec = fill(fd.get())) return give_up(ec);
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

// Copies through a buffer: for file systems copy_file_range refuses.
std::error_code copy_by_reading(int source, int target, off_t offset, std::uint64_t size) {
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kBuffer)));
  while (size > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    ssize_t n = ::pread(source, buffer.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    if (auto ec = write_all(target, {buffer.data(), static_cast<std::size_t>(n)})) return ec;
    offset += n;
    size -= static_cast<std::uint64_t>(n);
  }
  return {};
}

std::error_code copy_range(int source, int target, std::uint64_t size) {
  off_t offset = 0;
  while (size > 0) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, std::uint64_t{1} << 30));
    ssize_t n = ::copy_file_range(source, &offset, target, nullptr, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && offset == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      return copy_by_reading(source, target, 0, size);
    }
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    size -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

FsResult<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                             std::filesystem::perms mode, Overwrite overwrite) {
  return replace_atomically(path, mode, overwrite, [bytes](int fd) { return write_all(fd, bytes); });
}

FsResult<> copy_file_atomic(const std::filesystem::path& path, int source, std::uint64_t size,
                            std::filesystem::perms mode, Overwrite overwrite) {
  return replace_atomically(path, mode, overwrite,
                            [source, size](int fd) { return copy_range(source, fd, size); });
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
