#include "agent/apps/app_supervisor.h"

#include <boost/asio/this_coro.hpp>
#include <iterator>

#include "agent/apps/app_dir.h"
#include "agent/apps/app_report.h"
#include "agent/apps/endpoint_report.h"
#include "agent/apps/install_step.h"
#include "agent/apps/running_groups.h"
#include "app/lifecycle/start_command.h"
#include "app/probe/probe_runner.h"
#include "app/probe/probe_spec.h"
#include "app/process/exit_status.h"
#include "app/process/group_stop.h"
#include "app/process/param_files.h"
#include "app/process/phase_command.h"
#include "log/log.h"
#include "rt/blocking.h"
#include "rt/time.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "qel_agent::apps::converge";

asio::awaitable<void> remove_params_dir_of(rt::AnchoredDir app_dir) {
  auto remove = [dir = std::move(app_dir)] { app::remove_params_dir(dir); };
  co_await rt::spawn_blocking(std::move(remove));
}

// The stop's outcome in the texts of its log line: "kill app: {os error}" (the SIGKILL after the
// grace) or "wait for app: {os error}".
Result<app::ExitStatus> stop_outcome(app::GroupStopResult stopped) {
  if (stopped) return *stopped;
  const auto& failure = stopped.error();
  const char* step =
      failure.step == app::GroupStopFailure::Step::Kill ? "kill app: " : "wait for app: ";
  return fail(step + failure.error.message());
}

// The end of a group stop, logged: a stopped group leaves the record (its leader is reaped, so
// its id may go to another process from now on). A failed one stays in it, so that the next run
// still knows the group should anything of it outlive this one; its leader, if unreaped, goes
// to the reaper with its handle.
void log_group_stop(app::GroupStopResult ended, const app::ChildProcess& process,
                    const std::string& app) {
  auto stopped = stop_outcome(std::move(ended));
  if (!stopped) {
    QEL_WARN(kTarget, "stop failed", {"app", app}, {"error", stopped.error().message()});
    return;
  }
  QEL_INFO(kTarget, "app stopped", {"app", app}, {"exit_code", stopped->report_code()});
  record_group_ended(process.pid());
}

// Kills and reaps a process that is given up, so none is left behind unwatched: SIGTERM to its
// group, up to `grace` for every process of it to end (the app's own process kept unreaped, so
// the group's id stays its own), then SIGKILL to what is left and to the app's process, a
// bounded wait for them to go, and the reap (app::stop_group).
asio::awaitable<void> kill_given_up(app::ChildProcess& process, const std::string& app,
                                    std::chrono::milliseconds grace) {
  auto ended = co_await app::stop_group(process, grace);
  log_group_stop(std::move(ended), process, app);
}

// Ends the app's endpoint probes: nothing of them reaches the server once its process is
// signalled.
asio::awaitable<void> end_probes(const RunningApp& app) {
  if (app.probes) co_await app::end_probe_tasks(*app.probes);
}

// A plugin is asked to stop ("provider.stop", sent when it is detached) and given
// `provider_stop`: once its process has ended, what it left in its group gets SIGTERM and the
// rest of that time, then SIGKILL. False when it did not end in time: it is to be killed.
asio::awaitable<bool> stop_plugin(RunningApp& app, const AppWaits& waits) {
  using rt::operator||;
  const auto deadline = std::chrono::steady_clock::now() + waits.provider_stop;
  app.plugin.reset();  // detaches: the hub sends "provider.stop"
  auto waited = co_await (app.process.wait_ended() || rt::sleep_for(waits.provider_stop));
  if (waited.index() == 1) {
    QEL_WARN(kTarget, "provider app ignored provider.stop; escalating to SIGTERM",
             {"app", app.name});
    co_return false;
  }
  auto& status = std::get<0>(waited);
  if (!status) {
    // Not killed: nothing more is known of it. Its handle, dropped with the record, takes
    // its group with it when it ends.
    QEL_WARN(kTarget, "stop failed", {"app", app.name},
             {"error", "wait for app: " + status.error().message()});
    co_return true;
  }
  QEL_INFO(kTarget, "provider app stopped after provider.stop", {"app", app.name},
           {"exit_code", status->report_code()});
  auto rest = co_await app::stop_group_after_exit(app.process, deadline);
  if (auto stopped = stop_outcome(std::move(rest)); !stopped) {
    QEL_WARN(kTarget, "stop failed", {"app", app.name}, {"error", stopped.error().message()});
  } else {
    record_group_ended(app.process.pid());
  }
  co_return true;
}

// Stops every app in list order, one at a time, and leaves the list empty. Every app's probes
// end first, so none reports what the stop of its own app or of another does to it.
asio::awaitable<void> stop_apps(std::vector<RunningApp>& apps, const AppWaits& waits) {
  for (const auto& app : apps) {
    if (app.probes) app::abort_probe_tasks(*app.probes);
  }
  for (const auto& app : apps) co_await end_probes(app);
  for (auto& app : apps) {
    // Whatever ends the app, what it left in its group goes too (also should the wait for a
    // plugin below fail and the handle be dropped).
    app.process.kill_group_on_exit();
    bool plugin_stopped = false;
    if (app.plugin) plugin_stopped = co_await stop_plugin(app, waits);
    if (!plugin_stopped) co_await kill_given_up(app.process, app.name, waits.kill_grace);
    co_await remove_params_dir_of(app.app_dir);
  }
  apps.clear();
}

// The start of an app, step by step. Each step hands its outcome back; a failed step leaves
// nothing of the app running, and AppSupervisor::start gives the start up in one place.

AppFailure start_failure(std::string detail) {
  return AppFailure{FailureReason::StartFailed, std::move(detail)};
}

// A start given up: the app's parameter directory goes; the pass reports the failure.
asio::awaitable<StartResult> give_up(const PassApp& app, AppFailure failure) {
  co_await remove_params_dir_of(app.app_dir);
  co_return std::unexpected(std::move(failure));
}

// The app's start command with its variables and parameter files (moved out of `app`); a
// provider also gets the node's ids. Fails with "start: build command: ...".
asio::awaitable<Expected<app::StartCommand, AppFailure>> prepare_command(PassApp& app,
                                                                         const PassContext& pass) {
  auto prepare = app::prepare_start_command(app.assignment.name, app.config, app.app_dir,
                                            app.version, std::move(app.params), pass.secrets.get());
  auto start = co_await std::move(prepare);
  if (!start) {
    co_return std::unexpected(start_failure("start: build command: " + start.error().message()));
  }
  if (app.assignment.provider) {
    const NodeSummary& summary = *pass.summary;
    start->command.env["QEL_NODE_ID"] = summary.node_id;
    start->command.env["QEL_POOL_ID"] = summary.pool_id;
    start->command.env["QEL_SERVER_URL"] = summary.server_url;
  }
  co_return std::move(*start);
}

// Spawns the app's process, recorded before its command runs (a crash at any moment after
// leaves it known), and removes its startup parameter files once it runs. Fails with "start:
// spawn: ...".
asio::awaitable<Expected<SpawnedApp, AppFailure>> spawn_started(const std::string& name,
                                                                app::StartCommand& start,
                                                                std::chrono::milliseconds window,
                                                                const rt::CancellationToken& stop) {
  QEL_INFO(kTarget, "starting app", {"app", name});
  auto groups = std::make_shared<RunningGroups::Watch>(running_groups(), "app " + name);
  auto spawn = spawn_app_process(name, std::move(start.command), window, std::move(groups), stop);
  auto spawned = co_await std::move(spawn);
  if (!spawned) {
    co_return std::unexpected(start_failure("start: spawn: " + spawned.error().message()));
  }
  auto remove_startup = [files = std::move(start.env.startup_files)] {
    std::error_code ignored;
    for (const auto& file : files) std::filesystem::remove(file, ignored);
  };
  co_await rt::spawn_blocking(std::move(remove_startup));
  co_return std::move(*spawned);
}

// A provider app attached to the plugin hub, and whether the hub handed its first message to a
// server channel.
struct AnnouncedPlugin {
  std::optional<PluginRegistration> registration;
  bool announced = false;
};

// Attaches the provider app to the hub and waits for its announcement, which waits for a
// server channel that may never open: the pass's stop ends the wait.
asio::awaitable<AnnouncedPlugin> announce_plugin(PluginHub& hub, const std::string& name,
                                                 PluginChannel channel,
                                                 const rt::CancellationToken& stop) {
  AnnouncedPlugin out;
  auto attached = attach_plugin(hub, name, channel.first_line, std::move(channel.streams));
  if (!attached) co_return out;
  out.registration.emplace(std::move(attached->registration));
  using rt::operator||;
  auto waited = co_await (attached->announced.recv() || stop.cancelled());
  out.announced = waited.index() == 0 && std::get<0>(waited).has_value();
  co_return out;
}

// A start that the pass's stop ended, its process (if one was spawned) stopped already: its
// parameter directory goes; nothing is reported.
asio::awaitable<StartResult> stopped_start(const PassApp& app) {
  co_await remove_params_dir_of(app.app_dir);
  co_return StartOutcome::Stopped;
}

// A provider app whose announcement did not come, already killed: stopped by the pass's stop,
// or given up.
asio::awaitable<StartResult> unannounced(const PassApp& app, const PassContext& pass) {
  if (pass.stop.is_cancelled()) co_return co_await stopped_start(app);
  AppFailure failure = start_failure("provider plugin channel failed to open");
  co_return co_await give_up(app, std::move(failure));
}

// Starts the probes of the app's endpoints, its old endpoint entries gone first. The probes
// outlive the pass: their reports go with the node's own client.
std::optional<app::ProbeSet> start_probes(const asio::any_io_executor& executor,
                                          const NodeServices& node, const PassApp& app,
                                          const PassContext& pass, app::PhaseVars env) {
  node.endpoint_store->remove_app(app.name);
  app::ProbeContext context;
  context.work_dir = app.app_dir.path();
  context.host = pass.summary->address;
  context.env = std::move(env);
  context.delivered_on = pass.delivered_on;
  return app::spawn_probe_tasks(
      executor, app.name, app::endpoint_probe_specs(app.config), std::move(context),
      endpoint_transition_callback(node.client, pass.summary->node_id, node.endpoint_store));
}

}  // namespace

AppSupervisor::AppSupervisor(PassInputs inputs, AppWaits waits)
    : inputs_(std::move(inputs)), waits_(waits) {}

AppSupervisor::~AppSupervisor() = default;

std::shared_ptr<ConvergeApps> make_app_supervisor(const NodeServices& node) {
  PassInputs inputs;
  inputs.node = node;
  return std::make_shared<AppSupervisor>(std::move(inputs));
}

asio::awaitable<PassOutcome> AppSupervisor::run_pass(NodeSummary summary,
                                                     rt::CancellationToken stop) {
  pass_begin_ = running_.size();
  co_return co_await converge_pass(inputs_, std::move(summary), *this, std::move(stop));
}

asio::awaitable<InstallOutcome> AppSupervisor::install(const PassApp& app,
                                                       const PassContext& pass) {
  auto step = co_await run_install_step(app, inputs_.node.data_dir, pass.secrets.get(), pass.stop);
  if (step && *step) {
    // With the node's own client, not the pass's: the node restarts whether or not the pass
    // is being stopped, and the server learns why it went.
    const AppReporter announcer(inputs_.node.client, pass.summary->node_id, pass.summary->version);
    co_return co_await handle_install_reboot(app, (*step)->count, announcer);
  }
  InstallOutcome installed;
  if (!step) {
    installed.kind = InstallOutcome::Kind::Failed;
    installed.failure = std::move(step.error());
  }
  co_return installed;
}

asio::awaitable<StartResult> AppSupervisor::start(PassApp app, const PassContext& pass) {
  if (!app::resolve_start_command(app.assignment.name, app.config, app.app_dir.path())) {
    co_await pass.reports.state(app.name, AppStatus::Completed);
    co_return StartOutcome::Completed;
  }
  auto command = co_await prepare_command(app, pass);
  if (!command) co_return co_await give_up(app, std::move(command.error()));
  auto spawned = co_await spawn_started(app.name, *command, waits_.first_line, pass.stop);
  if (!spawned && pass.stop.is_cancelled()) {
    // Stopped before its command ran (or as it failed to): nothing runs, nothing is reported.
    co_return co_await stopped_start(app);
  }
  if (!spawned) co_return co_await give_up(app, std::move(spawned.error()));
  if (pass.stop.is_cancelled()) {
    // The stop ended its first-line window: the app gets its SIGTERM and grace now, not once
    // the window has run out, and is never reported ready. What it printed is logged (its
    // output pumps read on while it shuts down).
    co_await kill_given_up(spawned->process, app.name, waits_.kill_grace);
    co_return co_await stopped_start(app);
  }

  std::optional<PluginRegistration> registration;
  if (spawned->plugin) {
    auto plugin = co_await announce_plugin(*inputs_.node.plugin_hub, app.name,
                                           std::move(*spawned->plugin), pass.stop);
    if (!plugin.announced || pass.stop.is_cancelled()) {
      // The process goes too, or it would run on unwatched.
      plugin.registration.reset();
      co_await kill_given_up(spawned->process, app.name, waits_.kill_grace);
      co_return co_await unannounced(app, pass);
    }
    registration = std::move(plugin.registration);
  }
  co_await pass.reports.state(app.name, AppStatus::Ready);
  QEL_DEBUG(kTarget, registration ? "provider app ready" : "app ready reported", {"app", app.name});

  const auto executor = co_await asio::this_coro::executor;
  auto probes = start_probes(executor, inputs_.node, app, pass, std::move(command->env.vars));
  RunningApp running{std::move(spawned->process),
                     app.name,
                     app.app_dir,
                     std::move(registration),
                     EndpointStatusGuard(app.name, inputs_.node.endpoint_store),
                     std::move(spawned->stderr_tail),
                     AppReporter(inputs_.node.client, pass.summary->node_id, pass.summary->version),
                     std::move(spawned->input),
                     std::move(probes)};
  running_.push_back(std::move(running));
  co_return StartOutcome::Running;
}

asio::awaitable<void> AppSupervisor::stop_started() {
  const auto begin = running_.begin() + static_cast<std::ptrdiff_t>(pass_begin_);
  std::vector<RunningApp> started(std::make_move_iterator(begin),
                                  std::make_move_iterator(running_.end()));
  running_.erase(begin, running_.end());
  co_await stop_apps(started, waits_);
}

asio::awaitable<void> AppSupervisor::stop_all() {
  co_await stop_apps(running_, waits_);
  pass_begin_ = 0;
}

asio::awaitable<void> AppSupervisor::reap_exited() {
  std::vector<RunningApp> apps = std::move(running_);
  running_.clear();
  for (auto& app : apps) {
    auto exited = app.process.try_wait();
    if (exited && !*exited) {
      running_.push_back(std::move(app));
      continue;
    }
    if (!exited) {
      QEL_WARN(kTarget, "try_wait failed", {"app", app.name}, {"error", exited.error().message()});
      co_await end_probes(app);
      co_await kill_given_up(app.process, app.name, waits_.kill_grace);
      co_await remove_params_dir_of(app.app_dir);
      continue;
    }
    record_group_ended(app.process.pid());  // try_wait has just reaped it
    co_await remove_params_dir_of(app.app_dir);
    const std::int32_t code = (*exited)->report_code();
    const auto report = app::exit_report(code);
    if (!report.failed) {
      QEL_INFO(kTarget, "app completed", {"app", app.name}, {"exit_code", code});
      co_await app.reports.state(app.name, AppStatus::Completed);
    } else if (inputs_.node.shutdown.is_cancelled()) {
      QEL_INFO(kTarget, "app exited during agent shutdown; not reporting as a failure",
               {"app", app.name}, {"exit_code", code}, {"reason", report.reason},
               {"cause", report.message});
    } else {
      co_await rt::sleep_for(waits_.exit_settle);
      auto detail = compose_failure_detail(report.message, *app.stderr_tail);
      QEL_WARN(kTarget, "app failed", {"app", app.name}, {"exit_code", code},
               {"reason", report.reason}, {"cause", detail});
      co_await app.reports.failed(app.name, FailureReason::ExitError, std::move(detail), code);
    }
  }
  if (pass_begin_ > running_.size()) pass_begin_ = running_.size();
}

}  // namespace qel::agent
