#include "agent/apps/install_step.h"

#include <cstdio>
#include <cstdlib>

#include "agent/apps/app_dir.h"
#include "agent/apps/app_output.h"
#include "agent/apps/running_groups.h"
#include "agent/server/client.h"
#include "app/lifecycle/reboot_node.h"
#include "app/lifecycle/reboot_request.h"
#include "app/lifecycle/run_phase.h"
#include "app/params/param_map.h"
#include "log/log.h"
#include "rt/blocking.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "qel_agent::apps::converge";

std::string budget_text(std::uint32_t count) {
  return std::to_string(count) + "/" + std::to_string(app::kRebootBudget);
}

InstallOutcome install_failure(std::string detail,
                               FailureReason reason = FailureReason::InstallFailed) {
  InstallOutcome out;
  out.kind = InstallOutcome::Kind::Failed;
  out.reason = reason;
  out.detail = std::move(detail);
  return out;
}

}  // namespace

asio::awaitable<InstallOutcome> run_install_step(const PassApp& pass_app,
                                                 std::filesystem::path data_dir,
                                                 app::SecretResolver* secrets,
                                                 rt::CancellationToken stop) {
  auto read_marker = [dir = pass_app.app_dir] { return read_install_marker(dir); };
  const auto marker = co_await rt::spawn_blocking(std::move(read_marker));
  // A marker of another digest describes files that are no longer there.
  if (marker && marker->installed && marker->digest == pass_app.digest) {
    co_return InstallOutcome();
  }

  auto read_config = [dir = pass_app.app_dir] { return read_app_config(dir); };
  auto config = co_await rt::spawn_blocking(std::move(read_config));
  if (!config) {
    const bool parse = config.error().kind == AppConfigError::Kind::Parse;
    co_return install_failure(config.error().message,
                              parse ? FailureReason::ConfigInvalid : FailureReason::InstallFailed);
  }
  auto entries = app::build_param_map(pass_app.assignment.params, config->params);

  const std::string& app_name = pass_app.assignment.name;
  auto prepare = [root = std::move(data_dir), app_name, version = pass_app.version] {
    return app::prepare_reboot_shim(root, app_name, version, "install");
  };
  auto shim = co_await rt::spawn_blocking(std::move(prepare));
  if (!shim) co_return install_failure("install: reboot state: " + shim.error().message());
  if (shim->reboot_count >= app::kRebootBudget) {
    const auto message = "app " + pass_app.name + " install has spent its reboot budget (" +
                         budget_text(shim->reboot_count) + "); further reboot requests are refused";
    QEL_WARN(kTarget, message, {"app", app_name}, {"reboots", shim->reboot_count},
             {"cap", app::kRebootBudget});
  }

  app::PhaseRun run;
  run.phase = "install";
  run.app = app_name;
  run.record = config->install;
  run.app_dir = pass_app.app_dir.path();
  run.version = pass_app.version;
  run.entries = std::move(entries);
  run.resolver = secrets;
  run.shim = std::move(*shim);
  run.on_line = make_phase_output_callback(pass_app.name);
  run.stop = std::move(stop);
  run.groups =
      std::make_shared<RunningGroups::Watch>(running_groups(), "install phase of " + pass_app.name);
  auto phase = app::run_phase(std::move(run));
  auto checked = co_await std::move(phase);
  if (!checked) co_return install_failure("install: " + checked.error().message());
  if (checked->reboot_requested()) {
    InstallOutcome requested;
    requested.kind = InstallOutcome::Kind::RebootRequested;
    requested.reboot_count = *checked->requested_count;
    co_return requested;
  }
  InstallMarker installed;
  installed.digest = pass_app.digest;
  installed.installed = true;
  auto write = [installed, dir = pass_app.app_dir] { write_install_marker(installed, dir); };
  co_await rt::spawn_blocking(std::move(write));
  QEL_DEBUG(kTarget, "installed", {"app", pass_app.name});
  co_return InstallOutcome();
}

asio::awaitable<InstallOutcome> handle_install_reboot(const PassApp& pass_app,
                                                      std::uint32_t reboot_count,
                                                      const AgentServiceClient& client,
                                                      const NodeSummary& summary) {
  const auto target = app::reboot_exec_override();
  AppStatusReport announcement;
  announcement.app = pass_app.name;
  announcement.status = AppStatus::Rebooting;
  announcement.summary_version = summary.version;
  auto announce = report_app_status(client, summary.node_id, std::move(announcement));
  const auto announced = co_await std::move(announce);
  if (!announced) {
    QEL_WARN(kTarget, "could not announce the reboot; restarting anyway", {"app", pass_app.name},
             {"error", describe(announced.error())});
  }
  const auto message =
      "app " + pass_app.name + " install requests reboot (" + budget_text(reboot_count) + ")";
  QEL_INFO(kTarget, message, {"app", pass_app.name}, {"reboots", reboot_count},
           {"cap", app::kRebootBudget});

  auto reboot = [target, text = pass_app.name + " install"] {
    return app::reboot_node(target, text);
  };
  const auto outcome = co_await rt::spawn_blocking(std::move(reboot));
  if (outcome == app::RebootOutcome::Issued) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  InstallOutcome handled;
  if (outcome == app::RebootOutcome::Recorded) {
    handled.kind = InstallOutcome::Kind::Rebooted;
    co_return handled;
  }

  const auto refused = "app " + pass_app.name +
                       " install asked for a reboot but this node would not restart; the install "
                       "re-runs on the next pass";
  QEL_WARN(kTarget, refused, {"app", pass_app.name});
  // Reported, or the pass would end as though the install had gone through.
  auto report =
      report_app_failed(client, summary.node_id, summary.version, pass_app.name,
                        FailureReason::InstallFailed, "install: reboot could not be issued");
  co_await std::move(report);
  handled.kind = InstallOutcome::Kind::RebootFailed;
  co_return handled;
}

}  // namespace qel::agent
