// The install step of the converge pass: an app's install phase runs once per artifact, and a
// reboot it asks for is announced and carried out within the reboot budget. The app supervisor
// runs both for its install step.
//
//   auto installed = co_await run_install_step(app, data_dir, pass.secrets.get());
//   if (installed.kind == InstallOutcome::Kind::RebootRequested) {
//     installed = co_await handle_install_reboot(app, installed.reboot_count, client, summary);
//   }  // may not return
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>

#include "agent/apps/app_steps.h"
#include "rt/cancel.h"

namespace qel::app {
class SecretResolver;
}

namespace qel::agent {

class AgentServiceClient;

// Runs the app's install phase unless its install marker records a finished install of the
// app's digest (a marker of another digest counts as not installed): Installed,
// RebootRequested or Failed. After a success without a reboot request the marker {digest,
// installed true} is written; after a reboot request it is left as it is, so the install runs
// again after the reboot. `data_dir` holds the reboot files. `secrets` is borrowed until the
// step completes. The phase runs in a process group of its own, kept in running_groups()
// while it runs; cancelling `stop` kills that group and fails the step at once ("install:
// install phase stopped: the agent is stopping"). The file work runs on the blocking pool.
boost::asio::awaitable<InstallOutcome> run_install_step(const PassApp& app,
                                                        std::filesystem::path data_dir,
                                                        app::SecretResolver* secrets,
                                                        rt::CancellationToken stop = {});

// Announces "rebooting" for the app (a failed announcement is only logged) and restarts the
// node (reboot_node; QEL_REBOOT_EXEC=fake:FILE records the request instead). A restart that
// was issued ends the process with exit code 0 at once, after flushing its streams. What
// becomes of a request when the process runs on:
// - Rebooted: fake mode, the request line was written;
// - RebootFailed: the node would not restart; reported as the app's install failure.
// `client` carries no node id; the reports go with the summary's.
boost::asio::awaitable<InstallOutcome> handle_install_reboot(const PassApp& app,
                                                             std::uint32_t reboot_count,
                                                             const AgentServiceClient& client,
                                                             const NodeSummary& summary);

}  // namespace qel::agent
