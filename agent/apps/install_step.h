// The install step of the converge pass: an app's install phase runs once per artifact, and a
// reboot it asks for is announced and carried out within the reboot budget. The app supervisor
// runs both for its install step; what fails comes back to the pass, which reports it.
//
//   auto step = co_await run_install_step(app, data_dir, pass.secrets.get(), pass.stop);
//   if (step && *step) {
//     InstallOutcome rebooted = co_await handle_install_reboot(app, (*step)->count, reports);
//   }  // may not return
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "agent/apps/app_steps.h"
#include "rt/cancel.h"
#include "rt/result.h"

namespace qel::app {
class SecretResolver;
}

namespace qel::agent {

// The install phase asked for a reboot: the count of this install's reboots, with this one.
struct RebootRequest {
  std::uint32_t count = 0;
};

// Installed (no request), a reboot request, or the failure.
using InstallStepResult = Expected<std::optional<RebootRequest>, AppFailure>;

// Runs the app's install phase unless its install marker records a finished install of the
// app's digest (a marker of another digest counts as not installed), with the app's
// configuration and parameters as the pass read them. After a success without a reboot request
// the marker {digest, installed true} is written; after a reboot request it is left as it is,
// so the install runs again after the reboot. Fails with "install-failed": "install: app
// directory: {os error}" when the app directory cannot be opened without following a link (no
// phase runs there), "install: reboot state: ..." or "install: {phase error}". `data_dir`
// holds the reboot files. `secrets` is borrowed until the step completes. The phase runs in a
// process group of its own, kept in running_groups() while it runs; cancelling `stop` kills
// that group and fails the step at once ("install: install phase stopped: the agent is
// stopping"). The file work runs on the blocking pool.
boost::asio::awaitable<InstallStepResult> run_install_step(const PassApp& app,
                                                           std::filesystem::path data_dir,
                                                           app::SecretResolver* secrets,
                                                           rt::CancellationToken stop = {});

// Announces "rebooting" for the app through `reports` (a failed announcement is only logged)
// and restarts the node (reboot_node; QEL_REBOOT_EXEC=fake:FILE records the request instead).
// A restart that was issued ends the process with exit code 0 at once, after flushing its
// streams. What becomes of a request when the process runs on:
// - Rebooted: fake mode, the request line was written;
// - RebootFailed: the node would not restart (logged); its failure, "install-failed" with
//   "install: reboot could not be issued", is the pass's to report.
boost::asio::awaitable<InstallOutcome> handle_install_reboot(const PassApp& app,
                                                             std::uint32_t reboot_count,
                                                             const AppReporter& reports);

}  // namespace qel::agent
