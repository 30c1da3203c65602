// The service manager on Linux: systemd, through its notify protocol. The dispatcher keeps
// the main thread waiting for SIGTERM, the stop request systemd sends to a unit's main process
// (with KillMode=mixed, to it alone), and delivers it to the control handler as STOP.
#include "agent/service/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/service/notify_socket.h"
#include "log/log.h"
#include "rt/env.h"

namespace qel::agent::service {
namespace {

constexpr const char* kNotifySocketEnv = "NOTIFY_SOCKET";
constexpr std::string_view kTarget = "qel_agent::service";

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

// Its lock is never held across a send: the stop (the dispatcher's thread delivering SIGTERM)
// needs it.
struct Manager {
  std::mutex mu;
  // While a service is dispatched; a send under way holds its own reference.
  std::shared_ptr<const NotifySocket> socket;
  std::string name;
  ControlHandler handler;
  bool stop_waiting = false;       // a SIGTERM came before the handler was registered
  std::optional<int> exit_status;  // of the last Stopped report
};

Manager& manager() {
  static Manager m;
  return m;
}

void deliver_stop() {
  ControlHandler handler;
  {
    std::lock_guard lock(manager().mu);
    if (!manager().handler) {
      manager().stop_waiting = true;
      return;
    }
    handler = manager().handler;
  }
  handler(kControlStop);
}

}  // namespace

int exit_status(const ServiceStatus& status) {
  if (status.win32_exit_code == kNoError) return 0;
  if (status.win32_exit_code == kErrorServiceSpecific && status.service_specific_exit_code >= 1 &&
      status.service_specific_exit_code <= 255) {
    return static_cast<int>(status.service_specific_exit_code);
  }
  return 1;
}

std::string notify_message(const ServiceStatus& status) {
  switch (status.state) {
    case ServiceState::Running:
      return "READY=1\nSTATUS=running";
    case ServiceState::StopPending:
      return "STOPPING=1\nSTATUS=stopping";
    case ServiceState::Stopped:
      break;
  }
  const int code = exit_status(status);
  if (status.win32_exit_code == kNoError) return "STATUS=stopped\nEXIT_STATUS=0";
  if (status.win32_exit_code == kErrorServiceSpecific) {
    return fmt::format("STATUS=stopped with exit status {}\nEXIT_STATUS={}", code, code);
  }
  return fmt::format("STATUS=stopped: {}\nERRNO={}\nEXIT_STATUS={}",
                     std::strerror(static_cast<int>(status.win32_exit_code)),
                     status.win32_exit_code, code);
}

Result<int> run_dispatcher(std::string_view service_name, std::function<void()> service_main) {
  const auto address = rt::get_env(kNotifySocketEnv);
  if (!address || address->empty()) {
    return fail("the process was not started by systemd as a notify service (NOTIFY_SOCKET is "
                "not set)");
  }
  auto socket = NotifySocket::open(*address);
  if (!socket) return std::unexpected(socket.error());
  // The agent's children (apps, terminal shells) must not speak for its unit.
  rt::unset_env(kNotifySocketEnv);

  // SIGTERM arrives through a handler that writes to a pipe, not through a blocked signal
  // mask: a mask would be inherited by every thread and, across exec, by every process the
  // agent starts, which would then ignore SIGTERM.
  int wake[2];
  int sig_pipe[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    return fail(fmt::format("start the service dispatcher: {}", std::strerror(errno)));
  }
  if (::pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(wake[0]);
    ::close(wake[1]);
    return fail(fmt::format("start the service dispatcher: {}", std::strerror(err)));
  }
  {
    std::lock_guard lock(manager().mu);
    manager().socket = std::make_shared<const NotifySocket>(std::move(*socket));
    manager().name = service_name;
    manager().handler = nullptr;
    manager().stop_waiting = false;
    manager().exit_status.reset();
  }
  g_sigterm_fd.store(sig_pipe[1]);
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  auto release = [&] {
    g_sigterm_fd.store(-1);
    for (int p : {wake[0], wake[1], sig_pipe[0], sig_pipe[1]}) ::close(p);
    std::lock_guard lock(manager().mu);
    manager().socket.reset();
    manager().handler = nullptr;
  };
  if (::sigaction(SIGTERM, &action, &previous) != 0) {
    const int err = errno;
    release();
    return fail(
        fmt::format("start the service dispatcher: handle SIGTERM: {}", std::strerror(err)));
  }

  std::thread service([&] {
    service_main();
    write_wake_byte(wake[1]);
  });
  for (;;) {
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {sig_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      char drained[16];
      if (::read(sig_pipe[0], drained, sizeof drained) > 0) deliver_stop();
    }
  }
  service.join();
  ::sigaction(SIGTERM, &previous, nullptr);
  release();
  std::lock_guard lock(manager().mu);
  return manager().exit_status.value_or(1);
}

Result<void> register_control_handler(std::string_view service_name, ControlHandler handler) {
  std::lock_guard lock(manager().mu);
  if (!manager().socket || manager().name != service_name) {
    return fail(fmt::format("register control handler: no service named {:?} is being dispatched",
                            std::string(service_name)));
  }
  manager().handler = std::move(handler);
  if (std::exchange(manager().stop_waiting, false)) {
    // The dispatcher's thread delivers it, as it does every control.
    if (int fd = g_sigterm_fd.load(); fd >= 0) write_wake_byte(fd);
  }
  return {};
}

Result<void> set_service_status(const ServiceStatus& status) {
  std::shared_ptr<const NotifySocket> socket;
  {
    std::lock_guard lock(manager().mu);
    if (!manager().socket) return fail("set service status: no service is being dispatched");
    // Kept even when the report cannot be sent: the process still ends with it.
    if (status.state == ServiceState::Stopped) manager().exit_status = exit_status(status);
    socket = manager().socket;
  }
  const std::string message = notify_message(status);
  auto sent = socket->send(message);
  if (!sent) return std::unexpected(sent.error().prefixed("set service status"));
  if (*sent == NotifySocket::Sent::QueueFull) {
    QEL_DEBUG(kTarget, "notify message dropped; the service manager's queue is full",
              {"notify", message});
  }
  return {};
}

}  // namespace qel::agent::service
