// The service run mode: the agent as a service of the host's service manager (systemd, through
// the platform layer in agent/service/).
#pragma once

#include <cstdint>
#include <memory>

#include "agent/cli.h"
#include "rt/cancel.h"

namespace qel::agent {

class LogBuffer;

inline constexpr const char* kServiceName = "qel-agent";

// What the entry hands to the service: set once, before the dispatcher starts.
struct ServiceContext {
  AgentCli cli;
  std::shared_ptr<LogBuffer> log_buffer;
};

// Fills the process-wide slot; a second call leaves the first value in place.
void set_service_context(ServiceContext context);

// The control handler: STOP and SHUTDOWN cancel the root token and report the stop pending,
// INTERROGATE does nothing; each of these answers no-error, anything else "not implemented".
std::uint32_t service_control_handler(std::uint32_t control, const rt::CancellationToken& root);

// The service's main function, called by the dispatcher on its own thread.
void service_main();

// Stores the context and runs the dispatcher until the service has stopped. Returns the
// process exit code: the one the stopped report carries (0 after a clean stop, else the
// service-specific code), 1 when the dispatcher cannot start or the service reported no stop.
int run_service(AgentCli cli, std::shared_ptr<LogBuffer> log_buffer);

}  // namespace qel::agent
