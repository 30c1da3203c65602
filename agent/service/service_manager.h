// The service manager facility: what the service run mode needs of the host's service
// manager. On Linux that is systemd (service_manager_systemd.cc): the service is a unit of
// Type=notify, its status reports are notify messages sent to the socket systemd names in
// NOTIFY_SOCKET, and a stop request is the SIGTERM systemd sends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rt/result.h"

namespace qel::agent::service {

// Control codes delivered to the handler. systemd asks a service to stop with SIGTERM, alike
// for `systemctl stop` and for the system's shutdown: it arrives as kControlStop. SHUTDOWN and
// INTERROGATE have no systemd counterpart of their own and are never delivered here.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceSpecific = 1066;

enum class ServiceState : std::uint32_t { Stopped = 1, StopPending = 3, Running = 4 };

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  // For Stopped: 0, kErrorServiceSpecific with the service's own code beside it, or a system
  // error number of this platform (an errno value).
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
};

// The notify message of a status report: Running gives "READY=1", StopPending "STOPPING=1",
// Stopped "EXIT_STATUS=" with the process exit status (and "ERRNO=" for a system error), each
// with a "STATUS=" text.
std::string notify_message(const ServiceStatus& status);

// The process exit status a Stopped report asks for: 0, the service-specific code (1 when it
// does not fit in 1..255), or 1 for a system error.
int exit_status(const ServiceStatus& status);

// Called on the dispatcher's thread for each control; returns a result code.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// Runs `service_main` on a thread of its own and delivers controls to the registered handler
// on the calling thread until it returns; a SIGTERM that comes before the handler is
// registered is delivered once it is. Returns the exit status of the last Stopped report, or
// 1 when the service reported none. Fails at once when the process was not started by systemd
// with a usable NOTIFY_SOCKET. Removes NOTIFY_SOCKET from the environment, so the processes
// the service starts never speak for it: call it before any other thread starts.
Result<int> run_dispatcher(std::string_view service_name, std::function<void()> service_main);

// Registers the handler for the service; call from service_main.
Result<void> register_control_handler(std::string_view service_name, ControlHandler handler);

// Reports the service's status to the manager. Safe from any thread, and never waits for the
// manager: a report its full queue cannot take now is dropped with a debug line (a Stopped
// report's exit status is still the process's).
Result<void> set_service_status(const ServiceStatus& status);

}  // namespace qel::agent::service
