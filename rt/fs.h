// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "rt/fd.h"
#include "rt/result.h"

namespace qel::rt {

// File-system results keep the operating system's error, so callers can add their own context
// and still tell "missing" from other failures.
template <class T = void>
using FsResult = Expected<T, std::error_code>;

FsResult<std::string> read_file(const std::filesystem::path& path);

// read_file for a tool reading its input files: a regular file is read through read-only
// mappings of a few MiB at a time (a mapped file's pages count as the process's resident
// memory) and copied into the string piece by piece, each piece handed to `piece` (when set)
// while it is still in the cache, so that a digest of the bytes costs no second pass. On these
// machines a mapping and a copy cost less than read(). A file that shrinks while it is read ends
// the process with SIGBUS, as with any mapped file: never use it for files other programs
// rewrite in place. What cannot be mapped is read as read_file does and handed on whole.
FsResult<std::string> read_file_mapped(const std::filesystem::path& path,
                                       const std::function<void(std::string_view)>& piece);

enum class Links {
  Follow,  // a symbolic link is followed
  Refuse,  // the name itself must be the file: a link fails
};

// Reads a small regular file whole. A directory fails with errc::is_a_directory, any other
// kind of file (a device, a FIFO, a socket) with errc::invalid_argument and, with
// Links::Refuse, a symbolic link with errc::too_many_symbolic_link_levels, each without being
// opened; a file longer than `max_bytes` fails with errc::file_too_large after at most
// `max_bytes` + 1 bytes were read, into memory sized by the file rather than the bound.
FsResult<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      Links links = Links::Follow);

enum class Overwrite {
  Replace,       // an existing file is replaced
  KeepExisting,  // an existing file is kept and the write fails with errc::file_exists
};

// Writes `bytes` as the whole content of `path` so that a crash or a failed write never leaves
// a partial file there: the bytes go to a temporary file beside the target (a hidden name
// derived from the target's), which is flushed to disk, given `mode` (exactly, not filtered by
// the umask) and then renamed over the target; the directory is flushed last. A crash can leave
// the temporary file behind, never a torn target. On failure the temporary file is removed.
FsResult<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                             std::filesystem::perms mode, Overwrite overwrite = Overwrite::Replace);

// The same in the open directory `dir`, `name` being a plain file name in it (no '/').
FsResult<> write_file_atomic_at(int dir, const std::string& name, std::string_view bytes,
                                std::filesystem::perms mode,
                                Overwrite overwrite = Overwrite::Replace);

// write_file_atomic_at with the first `size` bytes of the open file `source` as the content,
// read from offset 0 without moving `source`'s own offset: a clone sharing `source`'s extents
// where the file system has one, else copied inside the kernel where the file systems allow
// it, else through a buffer. A source shorter than `size` fails with errc::io_error.
FsResult<> copy_file_atomic_at(int dir, const std::string& name, int source, std::uint64_t size,
                               std::filesystem::perms mode);

// Gives the open file `source` the name `name` in the open directory `dir` as well (a hard
// link to the very file open, not to whatever its old name holds now), replacing what is
// there as a rename does (a symbolic link there is replaced, never followed); the directory is
// flushed. Fails with errc::cross_device_link across file systems and with
// errc::no_such_file_or_directory for a file without a name (or without /proc).
FsResult<> link_file_atomic_at(int dir, const std::string& name, int source);

// The content of the open file `source` (its first `size` bytes) at `name` in `dir` with
// `mode`: linked (link_file_atomic_at) while `source` has exactly one name, its mode set to
// `mode` first, so a file written once is never copied; else, or when linking fails, cloned
// or copied (copy_file_atomic_at), so the file never gets a third name. The look at the link
// count and the link are one step for every caller: both are made under an exclusive flock
// of `source`.
FsResult<> place_file_atomic_at(int dir, const std::string& name, int source, std::uint64_t size,
                                std::filesystem::perms mode);

// Opens the directory `name` in the open directory `dir` without following a symbolic link:
// a link there fails with errc::too_many_symbolic_link_levels, anything else but a directory
// with errc::not_a_directory. With `create`, a missing directory is made first (mode 0777 less
// the umask).
FsResult<Fd> open_directory_nofollow(int dir, const std::string& name, bool create);

// A directory named in two parts: `anchor`, opened as it is (a link on its way is followed:
// an operator may have moved it to another disk with one), and the names `below` it, each one
// plain component opened without following a symbolic link. A path alone is an anchor with
// nothing below it.
struct AnchoredDir {
  AnchoredDir() = default;
  AnchoredDir(std::filesystem::path anchor_path, std::vector<std::string> names = {})
      : anchor(std::move(anchor_path)), below(std::move(names)) {}

  // `anchor` / `below`...: for messages and for programs that take a path.
  std::filesystem::path path() const;

  std::filesystem::path anchor;
  std::vector<std::string> below;

  friend bool operator==(const AnchoredDir&, const AnchoredDir&) = default;
};

// Opens `dir`: its anchor as it is, then each name below it as open_directory_nofollow does.
// With `create`, what is missing is made (the anchor with its parents; 0777 less the umask).
// A symbolic link below the anchor fails with errc::too_many_symbolic_link_levels, a name that
// is not one plain component ("", ".", "..", or one holding '/') with errc::invalid_argument.
// On failure `failed`, when given, is set to the path of what could not be opened.
FsResult<Fd> open_anchored_dir(const AnchoredDir& dir, bool create,
                               std::filesystem::path* failed = nullptr);

// Reads the file `name` in the open directory `dir` whole, without following a symbolic link
// (errc::too_many_symbolic_link_levels) and without opening anything but a regular file: a
// directory fails with errc::is_a_directory, any other kind (a FIFO, a device) with
// errc::invalid_argument.
FsResult<std::string> read_regular_file_at(int dir, const std::string& name);

// Removes `name` in the open directory `dir` with everything beneath it, never following a
// symbolic link: a link, there or beneath, is removed itself, never what it points at. A
// missing name is success.
FsResult<> remove_all_at(int dir, const std::string& name);

// Creates `dir` and every missing parent. The directory itself, when created here, gets
// `mode`; parents get the usual mode (0777 less the umask). An existing directory, whatever its
// mode, is success and left alone.
FsResult<> create_directories(const std::filesystem::path& dir, std::filesystem::perms mode);

}  // namespace qel::rt
