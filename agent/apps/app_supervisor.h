// The app supervisor: the one owner of the node's running apps. The converge loop drives it
// (ConvergeApps: a pass, the exit sweep, stopping everything); the converge pass it runs
// installs and starts through it (AppSteps).
//
//   auto supervisor = std::make_shared<AppSupervisor>(PassInputs{.node = node});
//   PassOutcome outcome = co_await supervisor->run_pass(summary, stop);  // over itself
//   co_await supervisor->reap_exited();                                  // each tick
//   co_await supervisor->stop_all();  // before a pass, and at the end
//
// Each app runs as a child of the agent in a process group of its own, recorded before its
// command runs (running_groups.h): stopping one signals the whole group, and the group gets
// SIGKILL before the app's process is reaped, so nothing it started outlives its stop. No
// given-up start, stop or failed exit check leaves a process unwatched: each runs the same
// kill sequence, after the app's probes have ended. Every call comes from the converge loop's
// task, one after the other: the running apps need no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/apps/app_output.h"
#include "agent/apps/app_spawn.h"
#include "agent/apps/app_steps.h"
#include "agent/apps/converge_loop.h"
#include "agent/apps/converge_pass.h"
#include "agent/apps/endpoint_store.h"
#include "agent/plugins/plugin_hub.h"
#include "app/probe/probe_runner.h"
#include "app/process/child_process.h"

namespace qel::agent {

// How long app start and stop wait; tests shorten them.
struct AppWaits {
  std::chrono::milliseconds first_line = kFirstLineWindow;  // for a plugin's first message
  std::chrono::milliseconds provider_stop = std::chrono::seconds(5);  // after "provider.stop"
  std::chrono::milliseconds kill_grace = std::chrono::seconds(5);     // after the first kill
  // Before a failed exit is reported, for the stderr pump to deliver the last lines.
  std::chrono::milliseconds exit_settle = std::chrono::milliseconds(50);
};

// The supervisor's record of a started app. Discarding it aborts the app's probes, removes its
// endpoint entries, detaches a plugin and closes a plain app's input, but never kills the
// process (the supervisor's stops do).
struct RunningApp {
  app::ChildProcess process;
  std::string name;
  rt::AnchoredDir app_dir;
  std::optional<PluginRegistration> plugin;  // a provider attached to the plugin hub
  EndpointStatusGuard endpoints;
  std::shared_ptr<StderrTail> stderr_tail;
  AppReporter reports;  // of the summary it started from, through the node's own client
  std::optional<boost::asio::writable_pipe> input;  // a plain app's, never written
  // Last, so the probes end first when the record goes.
  std::optional<app::ProbeSet> probes;
};

class AppSupervisor final : public ConvergeApps, public AppSteps {
 public:
  explicit AppSupervisor(PassInputs inputs, AppWaits waits = {});
  ~AppSupervisor() override;

  // ConvergeApps.

  // Runs converge_pass over `summary` with this supervisor as its steps, ended at once by
  // `stop`.
  boost::asio::awaitable<PassOutcome> run_pass(NodeSummary summary,
                                               rt::CancellationToken stop) override;
  // The exit sweep: looks at each app's process without waiting. Ended apps leave the running
  // apps and are reported ("completed", or "failed" with "exit-error" and their last stderr
  // lines; a failure after the node's shutdown began is only logged).
  boost::asio::awaitable<void> reap_exited() override;
  // Stops every running app in start order, one at a time, once every app's probes have
  // ended: a plugin is detached (it is sent "provider.stop") and given `provider_stop` to exit;
  // other apps, and plugins that stay, are killed. Every app's ".qel-params" goes. Nothing is
  // reported.
  boost::asio::awaitable<void> stop_all() override;

  // AppSteps.

  // The install step: the app's install phase once per artifact (install_step.h), handed the
  // pass's stop, and a reboot it asks for carried out (its announcement through the pass's
  // reports).
  boost::asio::awaitable<InstallOutcome> install(const PassApp& app,
                                                 const PassContext& pass) override;
  // Starts one app, step by step: its start command, variables and parameter files (none:
  // "completed" is reported); the process with its output routed; a plugin attached to the hub
  // and ready once the hub has handed its first message to an open channel, a plain app ready
  // at once: "ready" is reported, then its endpoint probes start. A failure ("start-failed":
  // "start: build command: ...", "start: spawn: ...", "provider plugin channel failed to
  // open") leaves no process behind and its parameter directory removed; the pass reports it.
  // The pass's stop ends the wait for the app's first output line and for a plugin's
  // announcement at once: the app is stopped as stop_all stops it (SIGTERM to its group, the
  // grace, SIGKILL), its parameter directory goes and nothing is reported (Stopped).
  boost::asio::awaitable<StartResult> start(PassApp app, const PassContext& pass) override;
  // Stops the apps started since the current pass began, as stop_all does.
  boost::asio::awaitable<void> stop_started() override;

 private:
  friend struct AppSupervisorTestAccess;  // the tests' look at the running apps

  PassInputs inputs_;
  AppWaits waits_;
  std::vector<RunningApp> running_;
  std::size_t pass_begin_ = 0;  // the first of running_ that the current pass started
};

// The converge loop's apps in production (ConvergeInputs::make_apps).
std::shared_ptr<ConvergeApps> make_app_supervisor(const NodeServices& node);

}  // namespace qel::agent
