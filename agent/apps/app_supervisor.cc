#include "agent/apps/app_supervisor.h"

#include <signal.h>

#include <boost/asio/this_coro.hpp>

#include "agent/apps/app_dir.h"
#include "agent/apps/rpc.h"
#include "app/lifecycle/start_command.h"
#include "app/params/param_map.h"
#include "app/probe/probe_spec.h"
#include "app/process/param_files.h"
#include "app/process/phase_command.h"
#include "log/log.h"
#include "rt/blocking.h"
#include "rt/time.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "qel_agent::apps::converge";

asio::awaitable<void> remove_params_dir_of(std::filesystem::path app_dir) {
  auto remove = [dir = std::move(app_dir)] { app::remove_params_dir(dir); };
  co_await rt::spawn_blocking(std::move(remove));
}

asio::awaitable<void> report_failure(const AppServices& services, std::string app,
                                     FailureReason reason, std::string detail) {
  auto report = report_start_failure(services.client, services.summary->node_id,
                                     services.summary->version, std::move(app), reason,
                                     std::move(detail));
  co_await std::move(report);
}

asio::awaitable<void> report_status(const AppServices& services, std::uint64_t summary_version,
                                    std::string app, AppStatus status) {
  AppStatusReport report;
  report.app = std::move(app);
  report.status = status;
  report.summary_version = summary_version;
  auto sent = report_app_status(services.client, services.summary->node_id, std::move(report));
  co_await std::move(sent);
}

// A start that failed once its parameter directory may exist: the directory goes, the
// failure is reported.
asio::awaitable<void> give_up_start(const AppServices& services, const PreparedApp& prepared,
                                    std::string detail) {
  co_await remove_params_dir_of(prepared.app_dir);
  co_await report_failure(services, prepared.name, FailureReason::StartFailed, std::move(detail));
}

// Kills and reaps a process that is given up, so none is left behind unwatched.
asio::awaitable<void> kill_given_up(app::ChildProcess& process, const std::string& app,
                                    std::chrono::milliseconds grace) {
  auto stopped = co_await kill_app_process(process, grace);
  if (stopped) {
    QEL_INFO(kTarget, "app stopped", {"app", app}, {"exit_code", stopped->report_code()});
  } else {
    QEL_WARN(kTarget, "stop failed", {"app", app}, {"error", stopped.error().message()});
  }
}

}  // namespace

asio::awaitable<Result<app::ExitStatus>> kill_app_process(app::ChildProcess& process,
                                                          std::chrono::milliseconds grace) {
  using rt::operator||;
  (void)process.signal_group(SIGTERM);  // a failed first kill shows in the wait
  auto waited = co_await (process.wait() || rt::sleep_for(grace));
  if (waited.index() == 0) {
    auto& status = std::get<0>(waited);
    if (!status) co_return fail("wait for app: " + status.error().message());
    co_return *status;
  }
  if (auto killed = process.signal_group(SIGKILL); !killed) {
    co_return fail("kill app: " + killed.error().message());
  }
  auto status = co_await process.wait();
  if (!status) co_return fail("wait for app: " + status.error().message());
  co_return *status;
}

asio::awaitable<StartOutcome> start_app(PreparedApp prepared, const AppServices& services) {
  const NodeSummary& summary = *services.summary;
  const std::string& name = prepared.name;

  auto read = [dir = prepared.app_dir] { return read_app_config(dir); };
  auto config = co_await rt::spawn_blocking(std::move(read));
  if (!config) {
    const auto reason = config.error().kind == AppConfigError::Kind::Parse
                            ? FailureReason::ConfigInvalid
                            : FailureReason::StartFailed;
    co_await report_failure(services, name, reason, "start: " + config.error().message);
    co_return StartFailureReported();
  }

  const std::string& script_name = prepared.assignment.name;
  if (!app::resolve_start_command(script_name, *config, prepared.app_dir)) {
    co_await report_status(services, summary.version, name, AppStatus::Completed);
    co_return AppCompleted();
  }

  auto entries = app::build_param_map(prepared.assignment.params, config->params);
  auto prepare = app::prepare_start_command(script_name, *config, prepared.app_dir,
                                            prepared.version, std::move(entries),
                                            services.secrets.get());
  auto start = co_await std::move(prepare);
  if (!start) {
    co_await give_up_start(services, prepared, "start: build command: " + start.error().message());
    co_return StartFailureReported();
  }
  if (prepared.assignment.provider) {
    start->command.env["QEL_NODE_ID"] = summary.node_id;
    start->command.env["QEL_POOL_ID"] = summary.pool_id;
    start->command.env["QEL_SERVER_URL"] = summary.server_url;
  }
  auto specs = app::endpoint_probe_specs(*config);

  QEL_INFO(kTarget, "starting app", {"app", name});
  auto spawn = spawn_app_process(name, std::move(start->command), services.waits.first_line);
  auto spawned = co_await std::move(spawn);
  if (!spawned) {
    co_await give_up_start(services, prepared, "start: spawn: " + spawned.error().message());
    co_return StartFailureReported();
  }
  auto remove_startup = [files = std::move(start->env.startup_files)] {
    std::error_code ignored;
    for (const auto& file : files) std::filesystem::remove(file, ignored);
  };
  co_await rt::spawn_blocking(std::move(remove_startup));

  std::optional<PluginRegistration> registration;
  if (!spawned->plugin) {
    co_await report_status(services, summary.version, name, AppStatus::Ready);
    QEL_DEBUG(kTarget, "app ready reported", {"app", name});
  } else {
    auto attached = attach_plugin(*services.plugin_hub, name, spawned->plugin->first_line,
                                  std::move(spawned->plugin->streams));
    bool announced = false;
    if (attached) {
      registration.emplace(std::move(attached->registration));
      announced = (co_await attached->announced.recv()).has_value();
    }
    if (!announced) {
      // Given up: the process goes too, or it would run on unwatched.
      registration.reset();
      co_await kill_given_up(spawned->process, name, services.waits.kill_grace);
      co_await give_up_start(services, prepared, "provider plugin channel failed to open");
      co_return StartFailureReported();
    }
    co_await report_status(services, summary.version, name, AppStatus::Ready);
    QEL_DEBUG(kTarget, "provider app ready", {"app", name});
  }

  services.endpoint_store->remove_app(name);
  app::ProbeContext context;
  context.work_dir = prepared.app_dir;
  context.host = summary.address;
  context.env = std::move(start->env.vars);
  context.delivered_on = services.delivered_on;
  const auto executor = co_await asio::this_coro::executor;
  auto probes = app::spawn_probe_tasks(
      executor, name, std::move(specs), std::move(context),
      endpoint_transition_callback(services.client, summary.node_id, services.endpoint_store));

  RunningApp running{std::move(spawned->process),
                     name,
                     prepared.app_dir,
                     std::move(registration),
                     EndpointStatusGuard(name, services.endpoint_store),
                     std::move(spawned->stderr_tail),
                     summary.version,
                     std::move(spawned->input),
                     std::move(probes)};
  co_return running;
}

asio::awaitable<void> stop_apps(std::vector<RunningApp>& apps, AppWaits waits) {
  using rt::operator||;
  for (auto& app : apps) {
    bool kill = true;
    if (app.plugin) {
      app.plugin.reset();  // detaches: the hub sends "provider.stop"
      auto waited = co_await (app.process.wait() || rt::sleep_for(waits.provider_stop));
      if (waited.index() == 1) {
        QEL_WARN(kTarget, "provider app ignored provider.stop; escalating to SIGTERM",
                 {"app", app.name});
      } else if (auto& status = std::get<0>(waited); status) {
        QEL_INFO(kTarget, "provider app stopped after provider.stop", {"app", app.name},
                 {"exit_code", status->report_code()});
        kill = false;
      } else {
        QEL_WARN(kTarget, "stop failed", {"app", app.name},
                 {"error", "wait for app: " + status.error().message()});
      }
    }
    if (kill) co_await kill_given_up(app.process, app.name, waits.kill_grace);
    co_await remove_params_dir_of(app.app_dir);
  }
  apps.clear();
}

asio::awaitable<std::vector<RunningApp>> reap_exited_apps(std::vector<RunningApp> apps,
                                                          const AppServices& services,
                                                          const rt::CancellationToken& shutdown) {
  std::vector<RunningApp> still_running;
  for (auto& app : apps) {
    auto exited = app.process.try_wait();
    if (exited && !*exited) {
      still_running.push_back(std::move(app));
      continue;
    }
    if (!exited) {
      QEL_WARN(kTarget, "try_wait failed", {"app", app.name}, {"error", exited.error().message()});
      co_await kill_given_up(app.process, app.name, services.waits.kill_grace);
      co_await remove_params_dir_of(app.app_dir);
      continue;
    }
    co_await remove_params_dir_of(app.app_dir);
    const std::int32_t code = (*exited)->report_code();
    const auto report = app::exit_report(code);
    if (!report.failed) {
      QEL_INFO(kTarget, "app completed", {"app", app.name}, {"exit_code", code});
      co_await report_status(services, app.summary_version, app.name, AppStatus::Completed);
    } else if (shutdown.is_cancelled()) {
      QEL_INFO(kTarget, "app exited during agent shutdown; not reporting as a failure",
               {"app", app.name}, {"exit_code", code}, {"reason", report.reason},
               {"cause", report.message});
    } else {
      co_await rt::sleep_for(services.waits.exit_settle);
      auto detail = compose_failure_detail(report.message, *app.stderr_tail);
      QEL_WARN(kTarget, "app failed", {"app", app.name}, {"exit_code", code},
               {"reason", report.reason}, {"cause", detail});
      AppStatusReport failed;
      failed.app = app.name;
      failed.status = AppStatus::Failed;
      failed.detail = std::move(detail);
      failed.reason = FailureReason::ExitError;
      failed.exit_code = code;
      failed.summary_version = app.summary_version;
      auto sent = report_app_status(services.client, services.summary->node_id, std::move(failed));
      co_await std::move(sent);
    }
  }
  co_return still_running;
}

}  // namespace qel::agent
