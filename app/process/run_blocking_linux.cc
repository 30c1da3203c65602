/*
 * Runs one child to its end on the calling thread, either just waiting for it or collecting its
 * output streams under a time limit. Both ways wrap the spawned child in BlockingChild, which
 * covers a return before the child is reaped. The capture is a single poll loop over the two pipes
 * and the pidfd: each turn first tries to reap, then checks the deadline, then reads what is
 * ready.
 */
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/process/detail/child_core.h"
#include "app/process/run_blocking.h"
#include "rt/os_error.h"

namespace qel::app {

namespace {

// run_to_end has nobody to drain or feed a pipe, and a child could block on a full one.
Stdio unpiped(Stdio mode) { return mode == Stdio::Piped ? Stdio::Null : mode; }

// The core owns nothing; this keeps the pidfd open as long as the core is used.
struct BlockingChild {
  // Declared before core: members are built in this order, and core takes its pid and descriptor
  // from here.
  detail::SpawnedChild spawned;
  detail::ChildCore core;

  explicit BlockingChild(detail::SpawnedChild s, bool group_leader)
      : spawned(std::move(s)), core(spawned.pid, spawned.pidfd.get(), group_leader) {}
  // Reached with the child unreaped when reaping or polling failed; its pidfd is then handed on
  // instead of being closed here.
  ~BlockingChild() {
    if (!core.is_reaped()) detail::hand_to_reaper(std::move(spawned.pidfd));
  }
};

}  // namespace

Result<ExitStatus> run_to_end(const ProcessCommand& command) {
  ProcessCommand c = command;
  c.stdin_mode = unpiped(c.stdin_mode);
  c.stdout_mode = unpiped(c.stdout_mode);
  c.stderr_mode = unpiped(c.stderr_mode);
  auto spawned = detail::spawn_child(c);
  if (!spawned) return std::unexpected(spawned.error());
  BlockingChild child(std::move(*spawned), c.new_process_group);
  return child.core.reap_blocking();
}

std::string capture_timeout_message(std::chrono::milliseconds limit) {
  return fmt::format("timed out after {} ms", limit.count());
}

Result<CapturedRun> run_captured(const ProcessCommand& command, std::chrono::milliseconds limit,
                                 AfterExit after_exit) {
  using Clock = std::chrono::steady_clock;
  ProcessCommand c = command;
  c.stdout_mode = Stdio::Piped;
  c.stderr_mode = Stdio::Piped;
  auto spawned = detail::spawn_child(c);
  if (!spawned) return std::unexpected(spawned.error());
  BlockingChild child(std::move(*spawned), c.new_process_group);
  // A child that reads a piped standard input sees its end now, instead of waiting for data until
  // the limit.
  child.spawned.stdin_fd.reset();

  const auto deadline = Clock::now() + limit;
  std::string out, err;
  detail::UniqueFd* streams[2] = {&child.spawned.stdout_fd, &child.spawned.stderr_fd};
  std::string* sinks[2] = {&out, &err};
  std::optional<ExitStatus> status;
  for (;;) {
    // Tried before the deadline check, so a child that has already ended counts as finished even
    // when the limit has just passed.
    if (!status) {
      auto now = child.core.try_reap();
      if (!now) return std::unexpected(now.error());
      status = *now;
    }
    if (status && !*streams[0] && !*streams[1]) break;
    // Rounded up, so 0.3 ms left becomes 1 and poll sleeps rather than spinning with a zero wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // The child ended in time and only a stream is still open: what was read so far is the
      // result, not a timeout.
      if (status) break;
      if (c.new_process_group) (void)child.core.signal_group(SIGKILL);
      (void)child.core.signal(SIGKILL);
      if (auto reaped = child.core.reap_blocking(); !reaped)
        return std::unexpected(reaped.error());
      return fail(capture_timeout_message(limit));
    }
    // The child has written all it will before its end: what it wrote is in the pipes now.
    const bool buffered_only = status && after_exit == AfterExit::TakeBuffered;
    pollfd fds[3];
    nfds_t n = 0;
    for (auto* s : streams)
      if (*s) fds[n++] = pollfd{s->get(), POLLIN, 0};
    // A pidfd turns readable when its process ends, which wakes poll even if both streams have
    // closed before.
    if (!status) fds[n++] = pollfd{child.core.pidfd(), POLLIN, 0};
    // poll takes an int, so a long wait is cut to 1 << 30 ms, about 12 days; the next turn
    // computes the rest again.
    const int wait_ms =
        buffered_only ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(rt::os_error_text(errno));
    }
    if (ready == 0 && buffered_only) break;
    for (int i = 0; i < 2; ++i) {
      auto& s = *streams[i];
      if (!s) continue;
      pollfd* p = nullptr;
      // Matched by descriptor, because fds holds open streams only and positions shift once one
      // has closed.
      for (nfds_t k = 0; k < n; ++k)
        if (fds[k].fd == s.get()) p = &fds[k];
      if (!p || p->revents == 0) continue;
      char buf[8192];
      const ssize_t got = ::read(s.get(), buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        s.reset();  // end of stream, or an error that ends the stream
      }
    }
  }
  return CapturedRun{*status, std::move(out), std::move(err)};
}

}  // namespace qel::app
