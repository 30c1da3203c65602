// The processes of assigned apps: starting one for the converge pass, stopping the running
// ones, and the sweep that notices and reports apps whose process ended.
//
//   auto outcome = co_await start_app(prepared, services);
//   if (auto* app = std::get_if<RunningApp>(&outcome)) running.push_back(std::move(*app));
//   running = co_await reap_exited_apps(std::move(running), services, shutdown);  // each tick
//   co_await stop_apps(running, services.waits);  // before a pass, and at the end
//
// Each app runs in a process group of its own: stopping one signals the whole group, so what
// it started in the foreground goes with it. Everything here runs in the converge loop's task,
// one call after the other; the list of running apps needs no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/apps/app_output.h"
#include "agent/apps/app_spawn.h"
#include "agent/apps/endpoint_store.h"
#include "agent/apps/node_summary.h"
#include "agent/plugins/plugin_hub.h"
#include "agent/server/client.h"
#include "app/probe/probe_context.h"
#include "app/probe/probe_runner.h"
#include "app/process/child_process.h"
#include "app/process/exit_status.h"
#include "app/process/secret_resolver.h"
#include "app/tls/renewal.h"
#include "rt/cancel.h"

namespace qel::agent {

// The converge pass's record of one assigned app.
struct PreparedApp {
  AppAssignment assignment;  // its params hold the values the pass resolved
  std::string name;          // unique within the pass ("web", "web-2")
  std::string repository;    // as the server resolved the artifact
  std::string digest;
  std::filesystem::path app_dir;
  std::string version;  // the assignment's version, or "default"
  std::optional<app::RenewalDelay> renewal;
};

// How long app start and stop wait; tests shorten them.
struct AppWaits {
  std::chrono::milliseconds first_line = kFirstLineWindow;  // for a plugin's first message
  std::chrono::milliseconds provider_stop = std::chrono::seconds(5);  // after "provider.stop"
  std::chrono::milliseconds kill_grace = std::chrono::seconds(5);     // after the first kill
  // Before a failed exit is reported, for the stderr pump to deliver the last lines.
  std::chrono::milliseconds exit_settle = std::chrono::milliseconds(50);
};

// What app start, the sweep and the install step share.
struct AppServices {
  AgentServiceClient client;  // with the node's proof signer and its shared clock offset
  std::shared_ptr<const NodeSummary> summary;
  std::shared_ptr<EndpointStore> endpoint_store;
  std::shared_ptr<PluginHub> plugin_hub;
  std::shared_ptr<app::SecretResolver> secrets;
  app::DeliveredOn delivered_on;  // the pass's lookup of further probe targets; may be empty
  AppWaits waits;
};

// The converge loop's record of a started app. Discarding it aborts the app's probes, removes
// its endpoint entries, detaches a plugin and closes a plain app's input, but never kills the
// process (see stop_apps).
struct RunningApp {
  app::ChildProcess process;
  std::string name;
  std::filesystem::path app_dir;
  std::optional<PluginRegistration> plugin;  // a provider attached to the plugin hub
  EndpointStatusGuard endpoints;
  std::shared_ptr<StderrTail> stderr_tail;
  std::uint64_t summary_version = 0;  // of the summary it was started from
  std::optional<boost::asio::writable_pipe> input;  // a plain app's, never written
  // Last, so the probes end first when the record goes.
  std::optional<app::ProbeSet> probes;
};

// Outcomes of start_app besides a running app.
struct AppCompleted {};        // no start command: reported "completed", nothing runs
struct StartFailureReported {};  // the failure went to the server; nothing runs
using StartOutcome = std::variant<RunningApp, AppCompleted, StartFailureReported>;

// Starts one prepared app: its configuration, start command, variables and parameter files;
// the process with its output routed; a plugin attached to the hub (reported "ready" once the
// hub has handed its first message to an open channel) or a plain app reported "ready"; then
// its endpoint probes. Every failure is reported (status "failed", reasons "config-invalid" or
// "start-failed") and leaves no process behind.
boost::asio::awaitable<StartOutcome> start_app(PreparedApp prepared, const AppServices& services);

// Stops every app in list order, one at a time, and leaves the list empty. A plugin is
// detached (it is sent "provider.stop") and given `provider_stop` to exit; other apps, and
// plugins that stay, are killed. Every app's ".qel-params" goes. Nothing is reported.
boost::asio::awaitable<void> stop_apps(std::vector<RunningApp>& apps, AppWaits waits);

// The exit sweep: looks at each app's process without waiting. Ended apps leave the list and
// are reported ("completed", or "failed" with "exit-error" and their last stderr lines; a
// failure after `shutdown` was cancelled is only logged). Returns the apps still running, in
// their order.
boost::asio::awaitable<std::vector<RunningApp>> reap_exited_apps(
    std::vector<RunningApp> apps, const AppServices& services,
    const rt::CancellationToken& shutdown);

// The kill sequence: SIGTERM to the process group, up to `grace` for the exit, then SIGKILL to
// the group and a wait without limit. Fails with "kill app: {os error}" (the second kill) or
// "wait for app: {os error}".
boost::asio::awaitable<Result<app::ExitStatus>> kill_app_process(app::ChildProcess& process,
                                                                 std::chrono::milliseconds grace);

}  // namespace qel::agent
