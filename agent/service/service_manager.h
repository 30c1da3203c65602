// The service manager facility: what the service run mode needs of the host's service
// control. On this platform a small control protocol stands in for it (see
// service_manager_linux.cc): the manager starts the agent with QEL_SERVICE_CONTROL_FD naming a
// connected socket, sends controls over it and reads the status reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "rt/result.h"

namespace qel::agent::service {

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceSpecific = 1066;

enum class ServiceState : std::uint32_t { Stopped = 1, Running = 4 };

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
};

// Called on the dispatcher's thread for each control; returns a result code.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// Runs `service_main` on a thread of its own and delivers controls to the registered handler
// until it returns. Fails at once when the process was not started by a service manager.
Result<void> run_dispatcher(std::string_view service_name, std::function<void()> service_main);

// Registers the handler for the service; call from service_main.
Result<void> register_control_handler(std::string_view service_name, ControlHandler handler);

// Reports the service's status to the manager.
Result<void> set_service_status(const ServiceStatus& status);

}  // namespace qel::agent::service
