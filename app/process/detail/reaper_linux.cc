// The reaper of dropped child handles: one thread, started when the first pidfd arrives and
// ended when none is left, waiting on all of them with epoll.
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "app/process/detail/child_core.h"

namespace qel::app::detail {

namespace {

class Reaper {
 public:
  void add(UniqueFd pidfd, pid_t group) {
    std::lock_guard lock(mu_);
    if (epoll_fd_ < 0) epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The descriptor in the low half, the group to kill before the reap (or 0) in the high.
    ev.data.u64 = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(group)) << 32) |
                  static_cast<std::uint32_t>(pidfd.get());
    // Without epoll (out of descriptors) the child stays a zombie until the agent ends,
    // rather than the caller blocking until the child's end.
    if (epoll_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pidfd.get(), &ev) != 0) return;
    pidfd.release();
    ++pending_;
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
  }

 private:
  void run() {
    for (;;) {
      epoll_event events[16];
      const int n = ::epoll_wait(epoll_fd_, events, 16, -1);
      std::size_t reaped = 0;
      for (int i = 0; i < n; ++i) {
        const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
        const auto group = static_cast<pid_t>(events[i].data.u64 >> 32);
        siginfo_t info{};
        const bool waited = reap_pidfd(fd, group, info);
        if (waited && info.si_pid == 0) continue;  // not ended after all
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        ++reaped;
      }
      std::lock_guard lock(mu_);
      pending_ -= reaped;
      if (pending_ == 0) {
        running_ = false;
        return;
      }
    }
  }

  std::mutex mu_;
  int epoll_fd_ = -1;        // kept for the life of the process once made
  std::size_t pending_ = 0;  // guarded by mu_
  bool running_ = false;     // guarded by mu_
};

}  // namespace

void hand_to_reaper(UniqueFd pidfd, pid_t group) {
  // Never destroyed: its thread may still be running when the process exits.
  static auto* reaper = new Reaper;
  reaper->add(std::move(pidfd), group);
}

}  // namespace qel::app::detail
