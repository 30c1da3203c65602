#include "rt/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rt/fd.h"
#include "rt/fresh_memory.h"
#include "rt/random.h"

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

namespace {

// Why a file of this kind is not read: only regular files are (a link is one that was not
// followed).
std::error_code file_kind_error(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  return {};
}

// Opens `name` (relative to `dir`, or AT_FDCWD) for reading, only when it is a regular file
// (file_kind_error), looked at before it is opened: opening a device can act on it, and
// opening a FIFO waits for a writer. With `follow` false, a symbolic link is refused. `st` is
// the open file's status.
FsResult<Fd> open_regular_file(int dir, const char* name, bool follow, struct stat& st) {
  if (::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  if (auto ec = file_kind_error(st)) return std::unexpected(ec);
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  Fd fd(::openat(dir, name, flags));
  if (fd.get() < 0) return std::unexpected(last_error());
  // The name may have been pointed elsewhere in between.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (auto ec = file_kind_error(st)) return std::unexpected(ec);
  return fd;
}

}  // namespace

FsResult<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      Links links) {
  struct stat st {};
  auto fd = open_regular_file(AT_FDCWD, path.c_str(), links == Links::Follow, st);
  if (!fd) return std::unexpected(fd.error());
  // Sized by what the file holds now, and grown should it grow: a bound never costs its
  // whole size for a small file.
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  std::string out(std::min(size, max_bytes) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > max_bytes) break;
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(fd->get(), out.data() + have, out.size() - have);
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

// A new file of a hidden name derived from `name` in `dir`, open for writing.
struct TempFile {
  Fd fd;
  std::string name;
};

std::string temp_name(const std::string& name) {
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx",
                static_cast<unsigned long long>(thread_random().next_u64()));
  return "." + name + ".tmp-" + suffix;
}

FsResult<TempFile> create_temp(int dir, const std::string& name) {
  for (;;) {
    std::string temp = temp_name(name);
    Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() >= 0) return TempFile{std::move(fd), std::move(temp)};
    if (errno != EEXIST) return std::unexpected(last_error());
  }
}

// Moves the complete temporary file onto `name` (or, keeping an existing file, links it
// there) and flushes the directory.
FsResult<> commit_temp(int dir, const std::string& temp, const std::string& name,
                       Overwrite overwrite) {
  if (overwrite == Overwrite::Replace) {
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      std::error_code ec = last_error();
      ::unlinkat(dir, temp.c_str(), 0);
      return std::unexpected(ec);
    }
  } else {
    // linkat() refuses an existing target, where renameat() would replace it.
    int linked = ::linkat(dir, temp.c_str(), dir, name.c_str(), 0);
    std::error_code ec = last_error();
    ::unlinkat(dir, temp.c_str(), 0);
    if (linked != 0) return std::unexpected(ec);
  }
  if (::fsync(dir) != 0) return std::unexpected(last_error());
  return {};
}

// The steps of write_file_atomic around `fill`, which writes the content to the open
// temporary file.
template <class Fill>
FsResult<> replace_atomically(int dir, const std::string& name, std::filesystem::perms mode,
                              Overwrite overwrite, Fill fill) {
  auto temp = create_temp(dir, name);
  if (!temp) return std::unexpected(temp.error());
  auto give_up = [&](std::error_code ec) -> FsResult<> {
    ::unlinkat(dir, temp->name.c_str(), 0);
    return std::unexpected(ec);
  };
  const int fd = temp->fd.get();
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return give_up(last_error());
  if (std::error_code ec = fill(fd)) return give_up(ec);
  if (::fsync(fd) != 0) return give_up(last_error());
  if (auto ec = temp->fd.close()) return give_up(ec);
  return commit_temp(dir, temp->name, name, overwrite);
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

// A clone of the whole source when it is exactly `size` bytes long and the file system shares
// extents; else a copy.
std::error_code clone_or_copy(int source, int target, std::uint64_t size) {
  struct stat info {};
  if (::fstat(source, &info) == 0 && static_cast<std::uint64_t>(info.st_size) == size &&
      ::ioctl(target, FICLONE, source) == 0) {
    return {};
  }
  return copy_range(source, target, size);
}

// The open directory that holds `path`.
FsResult<Fd> open_parent(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace

FsResult<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                             std::filesystem::perms mode, Overwrite overwrite) {
  auto dir = open_parent(path);
  if (!dir) return std::unexpected(dir.error());
  return write_file_atomic_at(dir->get(), path.filename().string(), bytes, mode, overwrite);
}

FsResult<> write_file_atomic_at(int dir, const std::string& name, std::string_view bytes,
                                std::filesystem::perms mode, Overwrite overwrite) {
  return replace_atomically(dir, name, mode, overwrite,
                            [bytes](int fd) { return write_all(fd, bytes); });
}

FsResult<> copy_file_atomic_at(int dir, const std::string& name, int source, std::uint64_t size,
                               std::filesystem::perms mode) {
  return replace_atomically(dir, name, mode, Overwrite::Replace, [source, size](int fd) {
    return clone_or_copy(source, fd, size);
  });
}

FsResult<> link_file_atomic_at(int dir, const std::string& name, int source) {
  // The open file itself: linkat() through its /proc entry follows to the file, not to a name.
  const std::string self = "/proc/self/fd/" + std::to_string(source);
  std::string temp;
  for (;;) {
    temp = temp_name(name);
    if (::linkat(AT_FDCWD, self.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  auto committed = commit_temp(dir, temp, name, Overwrite::Replace);
  // A rename between two names of one file does nothing: the temporary name would stay.
  ::unlinkat(dir, temp.c_str(), 0);
  return committed;
}

FsResult<> place_file_atomic_at(int dir, const std::string& name, int source, std::uint64_t size,
                                std::filesystem::perms mode) {
  if (::flock(source, LOCK_EX) == 0) {
    struct stat info {};
    FsResult<> linked = std::unexpected(std::make_error_code(std::errc::too_many_links));
    if (::fstat(source, &info) == 0 && info.st_nlink == 1 &&
        static_cast<std::uint64_t>(info.st_size) == size &&
        ::fchmod(source, static_cast<mode_t>(mode)) == 0) {
      linked = link_file_atomic_at(dir, name, source);
    }
    ::flock(source, LOCK_UN);
    if (linked) return linked;
  }
  return copy_file_atomic_at(dir, name, source, size, mode);
}

FsResult<Fd> open_directory_nofollow(int dir, const std::string& name, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (bool made = false;;) {
    Fd fd(::openat(dir, name.c_str(), kFlags));
    if (fd.get() >= 0) return fd;
    const std::error_code ec = last_error();
    if (ec == std::errc::no_such_file_or_directory && create && !made) {
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(last_error());
      }
      made = true;
      continue;
    }
    // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory": tell the two apart.
    struct stat info {};
    if (ec == std::errc::not_a_directory &&
        ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    return std::unexpected(ec);
  }
}

std::filesystem::path AnchoredDir::path() const {
  std::filesystem::path out = anchor;
  for (const std::string& name : below) out /= name;
  return out;
}

FsResult<Fd> open_anchored_dir(const AnchoredDir& dir, bool create, std::filesystem::path* failed) {
  std::filesystem::path reached = dir.anchor;
  auto fail = [&](std::error_code ec) -> FsResult<Fd> {
    if (failed != nullptr) *failed = reached;
    return std::unexpected(ec);
  };
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(dir.anchor, ec);
    if (ec) return fail(ec);
  }
  Fd fd(::open(dir.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(last_error());
  for (const std::string& name : dir.below) {
    reached /= name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return fail(std::make_error_code(std::errc::invalid_argument));
    }
    auto next = open_directory_nofollow(fd.get(), name, create);
    if (!next) return fail(next.error());
    fd = std::move(*next);
  }
  return fd;
}

FsResult<std::string> read_regular_file_at(int dir, const std::string& name) {
  struct stat st {};
  auto fd = open_regular_file(dir, name.c_str(), false, st);
  if (!fd) return std::unexpected(fd.error());
  return read_open_file(fd->get());
}

FsResult<> remove_all_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  if (S_ISDIR(st.st_mode)) {
    // Opened without following: a link put in the directory's place fails here.
    auto sub = open_directory_nofollow(dir, name, false);
    if (!sub) return std::unexpected(sub.error());
    // The names first, then the removals: a listing is not read while it changes.
    std::vector<std::string> names;
    const int listed = ::fcntl(sub->get(), F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return std::unexpected(last_error());
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
      const std::error_code ec = last_error();
      ::close(listed);
      return std::unexpected(ec);
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    ::closedir(listing);
    for (const std::string& entry_name : names) {
      if (auto removed = remove_all_at(sub->get(), entry_name); !removed) return removed;
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return std::unexpected(last_error());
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
