#include "agent/service_entry.h"

#include <exception>
#include <mutex>
#include <optional>

#include "agent/agent_task.h"
#include "agent/service/service_manager.h"
#include "log/log.h"
#include "rt/runtime.h"

namespace qel::agent {
namespace {

constexpr const char* kTarget = "qel_agent::service";

struct ContextSlot {
  std::once_flag once;
  std::optional<ServiceContext> value;
};

ContextSlot& slot() {
  static ContextSlot s;
  return s;
}

const ServiceContext* service_context() {
  // Read only after run_service has filled it on the thread that started the dispatcher.
  return slot().value ? &*slot().value : nullptr;
}

void report_failure(const Error& error) {
  QEL_ERROR(kTarget, "windows service exited with error", {"error", error});
}

}  // namespace

void set_service_context(ServiceContext context) {
  std::call_once(slot().once, [&] { slot().value.emplace(std::move(context)); });
}

std::uint32_t service_control_handler(std::uint32_t control, const rt::CancellationToken& root) {
  switch (control) {
    case service::kControlStop:
    case service::kControlShutdown:
      // Reported first, so that it always comes before the stopped report.
      if (auto r = service::set_service_status({.state = service::ServiceState::StopPending}); !r) {
        QEL_WARN(kTarget, "stop pending report failed", {"error", r.error()});
      }
      root.cancel();
      return service::kNoError;
    case service::kControlInterrogate:
      return service::kNoError;
    default:
      return service::kErrorCallNotImplemented;
  }
}

void service_main() {
  rt::CancellationToken root;
  if (auto r = service::register_control_handler(
          kServiceName,
          [root](std::uint32_t control) { return service_control_handler(control, root); });
      !r) {
    return report_failure(r.error());
  }
  if (auto r = service::set_service_status({.state = service::ServiceState::Running}); !r) {
    return report_failure(r.error());
  }

  std::uint32_t specific = 0;
  if (const ServiceContext* context = service_context(); context == nullptr) {
    QEL_ERROR(kTarget, "service context missing; cannot start agent");
    specific = 1;
  } else {
    std::unique_ptr<rt::Runtime> runtime;
    try {
      runtime = std::make_unique<rt::Runtime>();
    } catch (const std::exception& e) {
      QEL_ERROR(kTarget, "failed to initialize the asynchronous runtime", {"error", e.what()});
      specific = 2;
    }
    if (runtime) {
      // A task that fails by throwing (a bug) must still end in a reported stop, not take the
      // process down without one: it counts as an agent error.
      std::optional<AgentResult> result;
      try {
        result = runtime->block_on(run_agent(context->cli, context->log_buffer, root));
      } catch (const std::exception& e) {
        QEL_ERROR(kTarget, "agent task panicked", {"error", e.what()});
        specific = 3;
      }
      if (result && !*result) {
        QEL_ERROR(kTarget, "agent exited with error", {"error", result->error().message()});
        specific = 3;
      }
      // As in the console run: a job left on the blocking pool may still use it.
      rt::keep_until_exit(std::move(runtime));
    }
  }

  service::ServiceStatus stopped{.state = service::ServiceState::Stopped};
  if (specific != 0) {
    stopped.win32_exit_code = service::kErrorServiceSpecific;
    stopped.service_specific_exit_code = specific;
  }
  if (auto r = service::set_service_status(stopped); !r) report_failure(r.error());
}

int run_service(AgentCli cli, std::shared_ptr<LogBuffer> log_buffer) {
  set_service_context({std::move(cli), std::move(log_buffer)});
  auto exit_code = service::run_dispatcher(kServiceName, service_main);
  if (!exit_code) {
    QEL_ERROR("qel_agent", "windows service dispatcher failed to start",
              {"error", exit_code.error()});
    return 1;
  }
  return *exit_code;
}

}  // namespace qel::agent
