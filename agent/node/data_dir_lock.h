// One agent per data directory: an exclusive lock on "agent.lock" in it. A second agent on
// the same directory (an operator trying a command line while the service runs) would take
// the first one's apps for what an earlier run left, stop them, and rewrite its files.
#pragma once

#include <filesystem>
#include <string_view>

#include "agent/node/state.h"
#include "rt/fd.h"

namespace qel::agent {

inline constexpr std::string_view kDataDirLockFileName = "agent.lock";

// The held lock; released when destroyed, or when the process ends however it ends.
class DataDirLock {
 public:
  explicit DataDirLock(rt::Fd fd) : fd_(std::move(fd)) {}

 private:
  rt::Fd fd_;
};

// Takes the lock of the data directory `dir` (which exists) without waiting, before anything
// else in it is read or written: opens "agent.lock" (created with mode 0600; a symbolic link
// there is not followed) close-on-exec, so no program the agent starts can hold it, locks it
// (flock, exclusive) and writes this process's pid and a line feed into it. The file stays
// when the lock is released: a file left by an agent that ended, or was killed, locks nothing.
// Fails with StateError::in_use (the pid the file names, when it names one) while another
// process holds the lock, touching nothing; with "lock data dir {path}: {error}" when the
// file cannot be opened or locked, or is not a regular file. Blocks.
StateResult<DataDirLock> lock_data_dir(const std::filesystem::path& dir);

}  // namespace qel::agent
