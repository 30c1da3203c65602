// Waiting for and signalling a child through its pidfd (Linux 5.4 or later). The system
// calls are made directly: glibc 2.36 declares their wrappers without C linkage for C++.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "app/process/detail/child_core.h"
#include "rt/os_error.h"

namespace qel::app::detail {

namespace {

ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::signaled(info.si_status);  // CLD_KILLED or CLD_DUMPED
}

}  // namespace

namespace {

// waitid on the pidfd with `options`, going on after interruptions.
bool wait_pidfd(int pidfd, int options, siginfo_t& info) {
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, options) == 0)
      return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool reap_pidfd(int pidfd, pid_t group, siginfo_t& info) {
  if (group > 0) {
    // Looked at without reaping first: the group's id stays reserved until the reap below.
    if (!wait_pidfd(pidfd, WEXITED | WNOHANG | WNOWAIT, info)) return false;
    if (info.si_pid == 0) return true;
    ::kill(-group, SIGKILL);
  }
  return wait_pidfd(pidfd, WEXITED | WNOHANG, info);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool ChildCore::is_reaped() const {
  std::lock_guard lock(mu_);
  return status_.has_value();
}

Result<std::optional<ExitStatus>> ChildCore::try_reap() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  siginfo_t info{};
  if (!reap_pidfd(pidfd_, kill_group_ ? pid_ : 0, info)) return fail(rt::os_error_text(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = status_of(info);
  return status_;
}

Result<std::optional<ExitStatus>> ChildCore::peek() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  siginfo_t info{};
  if (!wait_pidfd(pidfd_, WEXITED | WNOHANG | WNOWAIT, info)) return fail(rt::os_error_text(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(status_of(info));
}

void ChildCore::kill_group_on_exit() {
  std::lock_guard lock(mu_);
  kill_group_ = group_leader_;
}

bool ChildCore::kills_group_on_exit() const {
  std::lock_guard lock(mu_);
  return kill_group_;
}

Result<ExitStatus> ChildCore::reap_blocking() {
  for (;;) {
    auto r = try_reap();
    if (!r) return std::unexpected(r.error());
    if (*r) return **r;
    // Not under the lock: a kill from another thread must not wait for the child's end.
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(rt::os_error_text(errno));
  }
}

Result<> ChildCore::signal(int signo) {
  std::lock_guard lock(mu_);
  if (status_) return {};
  if (::syscall(SYS_pidfd_send_signal, pidfd_, signo, nullptr, 0) == 0 || errno == ESRCH) return {};
  return fail(rt::os_error_text(errno));
}

Result<> ChildCore::signal_group(int signo) {
  if (!group_leader_) return fail("the child does not lead a process group");
  // Under the lock, so the child cannot be reaped meanwhile: while it is unreaped (running or
  // a zombie) its pid, which is the group's id, cannot be given to another process.
  std::lock_guard lock(mu_);
  if (status_) return fail("the child has already been reaped");
  if (::kill(-pid_, signo) == 0) return {};
  if (errno != ESRCH) return fail(rt::os_error_text(errno));
  // No such group while the child is unreaped: it has not made its session yet (a gated child
  // does so first thing after the fork), so nothing but the child can be in it. The signal
  // goes to the child; a gated child holds it until it runs its command.
  if (::syscall(SYS_pidfd_send_signal, pidfd_, signo, nullptr, 0) == 0 || errno == ESRCH) return {};
  return fail(rt::os_error_text(errno));
}

}  // namespace qel::app::detail
