// The platform part of a child process, shared by the awaitable handle and the blocking runs.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <utility>

#include "app/process/exit_status.h"
#include "app/process/process_command.h"
#include "rt/result.h"

namespace qel::app::detail {

// An owned descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The pid, the pidfd (not owned: the holder closes it) and the reaped status of one child.
// Every member is thread-safe.
class ChildCore {
 public:
  ChildCore(pid_t pid, int pidfd, bool group_leader)
      : pid_(pid), pidfd_(pidfd), group_leader_(group_leader) {}

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  bool is_reaped() const;

  // Reaps the child when it has ended (never blocks); none while it runs.
  Result<std::optional<ExitStatus>> try_reap();
  // Blocks until the child ends, then reaps it.
  Result<ExitStatus> reap_blocking();

  Result<> signal(int signo);
  Result<> signal_group(int signo);

 private:
  const pid_t pid_;
  const int pidfd_;
  const bool group_leader_;
  mutable std::mutex mu_;
  std::optional<ExitStatus> status_;  // guarded by mu_; set once the child is reaped
};

// The agent's ends of the piped streams (close-on-exec, numbered above 2).
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd stdin_fd, stdout_fd, stderr_fd;
};

Result<SpawnedChild> spawn_child(const ProcessCommand& command);

// Takes the pidfd of a child nobody waits for any more; the child is reaped when it ends.
void hand_to_reaper(UniqueFd pidfd);

}  // namespace qel::app::detail
