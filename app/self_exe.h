// The file the running agent was started from, and a copy of it.
#pragma once

#include <filesystem>

#include "rt/fs.h"

namespace qel::app {

// The path the running executable was started from. Through a hard link this is the link's
// own path; after the file was replaced or removed (an upgrade) the system marks the path
// " (deleted)", so it no longer names the running program.
rt::FsResult<std::filesystem::path> running_executable();

// Copies the running program to `to`, mode 0755: into a temporary file beside it, flushed and
// then renamed over whatever `to` holds. It reads the running program itself, so the copy is
// right even after the file at running_executable() was replaced. A failed copy leaves `to`
// as it was and no temporary file; its error is the system's own ("No space left on device"
// for a full file system).
rt::FsResult<> copy_running_executable(const std::filesystem::path& to);

// True when `file`, its links followed, is the very file the running program was started from
// (the same inode: a hard or symbolic link to it, never a copy), also after an upgrade
// replaced the file at running_executable().
bool is_running_executable(const std::filesystem::path& file);

// True when a search of PATH would run `file`: its links followed, a regular file that this
// process may execute (an execute bit, on a file system not mounted noexec). A search passes
// anything else by and goes on to the next directory.
bool is_executable_file(const std::filesystem::path& file);

}  // namespace qel::app
