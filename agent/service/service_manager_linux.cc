// The service manager stand-in. The manager passes a connected stream socket in
// QEL_SERVICE_CONTROL_FD and speaks lines over it:
//   manager -> agent: "control <code>"            a control for the handler
//   agent -> manager: "result <code> <result>"    the handler's answer
//                     "status <state> <accepted> <win32> <specific>"
// SIGTERM arrives as a STOP control, as a stop request from the init system would.
#include "agent/service/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace qel::agent::service {
namespace {

constexpr const char* kControlFdEnv = "QEL_SERVICE_CONTROL_FD";

// The write end of the dispatcher's signal pipe while it runs, else -1.
std::atomic<int> g_sigterm_fd{-1};

// Async-signal-safe. A full pipe already holds a wake-up, so a failed write loses nothing.
void write_wake_byte(int fd) {
  const char b = 1;
  while (::write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

void on_sigterm(int) {
  const int saved = errno;
  if (int fd = g_sigterm_fd.load(); fd >= 0) write_wake_byte(fd);
  errno = saved;
}

struct Manager {
  std::mutex mu;
  int fd = -1;
  std::string name;
  ControlHandler handler;
};

Manager& manager() {
  static Manager m;
  return m;
}

Result<void> write_line(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("write to the service manager: {}", std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::uint32_t dispatch_control(std::uint32_t control) {
  ControlHandler handler;
  {
    std::lock_guard lock(manager().mu);
    handler = manager().handler;
  }
  return handler ? handler(control) : kErrorCallNotImplemented;
}

void answer(int fd, std::string_view line) {
  constexpr std::string_view kPrefix = "control ";
  std::uint32_t code = 0;
  std::uint32_t result = kErrorCallNotImplemented;
  if (line.starts_with(kPrefix)) {
    auto digits = line.substr(kPrefix.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (ec == std::errc() && end == digits.data() + digits.size()) result = dispatch_control(code);
  }
  (void)write_line(fd, fmt::format("result {} {}\n", code, result));
}

}  // namespace

Result<void> run_dispatcher(std::string_view service_name, std::function<void()> service_main) {
  const char* env = std::getenv(kControlFdEnv);
  int fd = -1;
  if (env == nullptr || *env == '\0') {
    return fail("the process was not started by a service manager (QEL_SERVICE_CONTROL_FD is not "
                "set)");
  }
  auto [end, ec] = std::from_chars(env, env + std::strlen(env), fd);
  if (ec != std::errc() || *end != '\0' || fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
    return fail(fmt::format("invalid service control descriptor {:?}", env));
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return fail(fmt::format("service control descriptor {}: {}", fd, std::strerror(errno)));
  }
  {
    std::lock_guard lock(manager().mu);
    manager().fd = fd;
    manager().name = service_name;
  }

  // SIGTERM arrives through a handler that writes to a pipe, not through a blocked signal
  // mask: a mask would be inherited by every thread and, across exec, by every process the
  // agent starts, which would then ignore SIGTERM.
  int wake[2];
  int sig_pipe[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    return fail(fmt::format("start the service dispatcher: {}", std::strerror(errno)));
  }
  if (::pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(wake[0]);
    ::close(wake[1]);
    return fail(fmt::format("start the service dispatcher: {}", std::strerror(err)));
  }
  g_sigterm_fd.store(sig_pipe[1]);
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  if (::sigaction(SIGTERM, &action, &previous) != 0) {
    const int err = errno;
    g_sigterm_fd.store(-1);
    for (int p : {wake[0], wake[1], sig_pipe[0], sig_pipe[1]}) ::close(p);
    return fail(
        fmt::format("start the service dispatcher: handle SIGTERM: {}", std::strerror(err)));
  }
  int sig_fd = sig_pipe[0];

  std::thread service([&] {
    service_main();
    write_wake_byte(wake[1]);
  });

  std::string buffer;
  bool manager_open = true;
  for (;;) {
    pollfd fds[3] = {{wake[0], POLLIN, 0}, {sig_fd, POLLIN, 0}, {manager_open ? fd : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      char drained[16];
      if (::read(sig_fd, drained, sizeof drained) > 0) dispatch_control(kControlStop);
    }
    if (fds[2].revents != 0) {
      char chunk[256];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // Interrupted, or nothing after all: poll again. Only an end or a real error means the
      // manager left.
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        manager_open = false;  // the manager went away; SIGTERM still stops the service
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        answer(fd, std::string_view(buffer).substr(0, nl));
        buffer.erase(0, nl + 1);
      }
    }
  }
  service.join();
  ::sigaction(SIGTERM, &previous, nullptr);
  g_sigterm_fd.store(-1);
  for (int p : {wake[0], wake[1], sig_pipe[0], sig_pipe[1]}) ::close(p);
  return {};
}

Result<void> register_control_handler(std::string_view service_name, ControlHandler handler) {
  std::lock_guard lock(manager().mu);
  if (manager().fd < 0 || manager().name != service_name) {
    return fail(fmt::format("register control handler: no service named {:?} is being dispatched",
                            std::string(service_name)));
  }
  manager().handler = std::move(handler);
  return {};
}

Result<void> set_service_status(const ServiceStatus& status) {
  int fd;
  {
    std::lock_guard lock(manager().mu);
    fd = manager().fd;
  }
  if (fd < 0) return fail("set service status: no service is being dispatched");
  return write_line(fd, fmt::format("status {} {} {} {}\n", static_cast<std::uint32_t>(status.state),
                                    status.controls_accepted, status.win32_exit_code,
                                    status.service_specific_exit_code));
}

}  // namespace qel::agent::service
