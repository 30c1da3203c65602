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

namespace qel::rt {

// File-system results keep the operating system's error, so callers can add their own context
// and still tell "missing" from other failures.
template <class T = void>
using FsResult = std::expected<T, std::error_code>;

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

// Reads a small regular file whole, following links. A directory fails with
// errc::is_a_directory and any other kind of file (a device, a FIFO, a socket) with
// errc::invalid_argument, without being opened; a file longer than `max_bytes` fails with
// errc::file_too_large after at most `max_bytes` + 1 bytes were read.
FsResult<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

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

// write_file_atomic with the first `size` bytes of the open file `source` as the content, read
// from offset 0 without moving `source`'s own offset; copied inside the kernel where the file
// systems allow it. A source shorter than `size` fails with errc::io_error.
FsResult<> copy_file_atomic(const std::filesystem::path& path, int source, std::uint64_t size,
                            std::filesystem::perms mode, Overwrite overwrite = Overwrite::Replace);

// Creates `dir` and every missing parent. The directory itself, when created here, gets
// `mode`; parents get the usual mode (0777 less the umask). An existing directory, whatever its
// mode, is success and left alone.
FsResult<> create_directories(const std::filesystem::path& dir, std::filesystem::perms mode);

}  // namespace qel::rt
