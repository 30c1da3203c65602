// The install step of the converge pass: an app's install phase runs once per artifact, and a
// reboot it asks for is announced and carried out within the reboot budget.
//
//   auto step = co_await run_install_step(prepared, data_dir, services.secrets.get());
//   if (auto* reboot = std::get_if<InstallRebootRequested>(&step)) {
//     co_await handle_install_reboot(prepared, reboot->reboot_count, services);  // may not return
//   }
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "agent/apps/app_supervisor.h"
#include "agent/apps/rpc.h"

namespace qel::app {
class SecretResolver;
}

namespace qel::agent {

// The app is installed, now or before: the pass goes on.
struct InstallContinue {};
// The install phase succeeded and asked for a reboot.
struct InstallRebootRequested {
  std::uint32_t reboot_count = 0;
};
// The step failed; the pass reports it for the app.
struct InstallFailure {
  FailureReason reason = FailureReason::InstallFailed;  // or ConfigInvalid
  std::string detail;
};
using InstallStepResult = std::variant<InstallContinue, InstallRebootRequested, InstallFailure>;

// Runs the app's install phase unless its install marker records a finished install of the
// app's digest (a marker of another digest counts as not installed). After a success without
// a reboot request the marker {digest, installed true} is written; after a reboot request it
// is left as it is, so the install runs again after the reboot. `app_root` is the reboot
// directory (the data directory). `secrets` is borrowed until the step completes.
boost::asio::awaitable<InstallStepResult> run_install_step(const PreparedApp& prepared,
                                                           std::filesystem::path app_root,
                                                           app::SecretResolver* secrets);

// What became of a requested reboot, when the process runs on.
enum class RebootHandled {
  Recorded,  // fake mode: the request line was written; the pass ends done with no apps
  Failed,    // the node would not restart: reported as the app's install failure; the pass
             // ends blocked
};

// Announces "rebooting" for the app (a failed announcement is only logged) and restarts the
// node (reboot_node; QEL_REBOOT_EXEC=fake:FILE records the request instead). A restart that
// was issued ends the process with exit code 0 at once, after flushing its streams.
boost::asio::awaitable<RebootHandled> handle_install_reboot(const PreparedApp& prepared,
                                                            std::uint32_t reboot_count,
                                                            const AppServices& services);

}  // namespace qel::agent
