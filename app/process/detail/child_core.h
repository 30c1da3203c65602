// The platform part of a child process, shared by the awaitable handle and the blocking runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string_view>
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
  // The child's status once it has ended, without reaping it (never blocks); none while it
  // runs. Its pid, and the id of the group it leads, stay its own until it is reaped.
  Result<std::optional<ExitStatus>> peek();
  // Blocks until the child ends, then reaps it.
  Result<ExitStatus> reap_blocking();

  Result<> signal(int signo);
  Result<> signal_group(int signo);

  // From now on, the child found ended is not reaped before SIGKILL went to its group (group
  // leaders only): its id cannot name another group until the reap.
  void kill_group_on_exit();
  bool kills_group_on_exit() const;

 private:
  const pid_t pid_;
  const int pidfd_;
  const bool group_leader_;
  mutable std::mutex mu_;
  std::optional<ExitStatus> status_;  // guarded by mu_; set once the child is reaped
  bool kill_group_ = false;           // guarded by mu_
};

// Reaps the child of `pidfd` when it has ended, without waiting (`info.si_pid` 0: it has not).
// When `group` is the child's pid, the ended child is first looked at without being reaped and
// its group gets SIGKILL while its id cannot name another group. False with errno set on
// failure.
bool reap_pidfd(int pidfd, pid_t group, siginfo_t& info);

// The agent's ends of the piped streams (close-on-exec, numbered above 2).
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd stdin_fd, stdout_fd, stderr_fd;
  // A gated child's: the agent's end of its gate, and the pipe on which it reports a failure
  // to run its command (end of file once it runs it).
  UniqueFd gate_fd, failure_fd;
};

// How a child starts: at once (posix_spawn, back once the command runs or failed to), or
// waiting at a gate before it runs its command (fork, back at once).
enum class SpawnStart { Now, Gated };

Result<SpawnedChild> spawn_child(const ProcessCommand& command,
                                 SpawnStart start = SpawnStart::Now);

// Opens the gate of a child spawned Gated: one byte, sent without waiting. The child then runs
// its command, or reports on its failure pipe why it could not.
Result<> open_child_gate(UniqueFd gate);

// What a gated child wrote on its failure pipe before the pipe closed: the errno of its failure
// to run its command; none for nothing (it ran it: the pipe closed at its exec) or anything else.
std::optional<int> exec_failure(std::string_view report);

// Takes the pidfd of a child nobody waits for any more; the child is reaped when it ends, after
// SIGKILL to the group it leads when `group` is its pid (ChildCore::kill_group_on_exit).
void hand_to_reaper(UniqueFd pidfd, pid_t group = 0);

}  // namespace qel::app::detail
