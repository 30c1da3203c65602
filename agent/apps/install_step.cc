#include "agent/apps/install_step.h"

#include <cstdio>
#include <cstdlib>

#include "agent/apps/app_dir.h"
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

}  // namespace

asio::awaitable<InstallStepResult> run_install_step(const PreparedApp& prepared,
                                                    std::filesystem::path app_root,
                                                    app::SecretResolver* secrets) {
  const auto marker_path = install_marker_path(prepared.app_dir);
  auto read_marker = [marker_path] { return read_install_marker(marker_path); };
  const auto marker = co_await rt::spawn_blocking(std::move(read_marker));
  // A marker of another digest describes files that are no longer there.
  if (marker && marker->installed && marker->digest == prepared.digest) {
    co_return InstallContinue();
  }

  auto read_config = [dir = prepared.app_dir] { return read_app_config(dir); };
  auto config = co_await rt::spawn_blocking(std::move(read_config));
  if (!config) {
    InstallFailure failure;
    failure.reason = config.error().kind == AppConfigError::Kind::Parse
                         ? FailureReason::ConfigInvalid
                         : FailureReason::InstallFailed;
    failure.detail = config.error().message;
    co_return failure;
  }
  auto entries = app::build_param_map(prepared.assignment.params, config->params);

  const std::string& app_name = prepared.assignment.name;
  auto prepare = [root = std::move(app_root), app_name, version = prepared.version] {
    return app::prepare_reboot_shim(root, app_name, version, "install");
  };
  auto shim = co_await rt::spawn_blocking(std::move(prepare));
  if (!shim) {
    InstallFailure failure;
    failure.detail = "install: reboot state: " + shim.error().message();
    co_return failure;
  }
  if (shim->reboot_count >= app::kRebootBudget) {
    const auto message = "app " + prepared.name + " install has spent its reboot budget (" +
                         budget_text(shim->reboot_count) + "); further reboot requests are refused";
    QEL_WARN(kTarget, message, {"app", app_name}, {"reboots", shim->reboot_count},
             {"cap", app::kRebootBudget});
  }

  app::PhaseRun run;
  run.phase = "install";
  run.app = app_name;
  run.record = config->install;
  run.app_dir = prepared.app_dir;
  run.version = prepared.version;
  run.entries = std::move(entries);
  run.resolver = secrets;
  run.shim = std::move(*shim);
  run.on_line = make_phase_output_callback(prepared.name);
  auto phase = app::run_phase(std::move(run));
  auto checked = co_await std::move(phase);
  if (!checked) {
    InstallFailure failure;
    failure.detail = "install: " + checked.error().message();
    co_return failure;
  }
  if (checked->reboot_requested()) {
    InstallRebootRequested requested;
    requested.reboot_count = *checked->requested_count;
    co_return requested;
  }
  InstallMarker installed;
  installed.digest = prepared.digest;
  installed.installed = true;
  auto write = [installed, marker_path] { write_install_marker(installed, marker_path); };
  co_await rt::spawn_blocking(std::move(write));
  QEL_DEBUG(kTarget, "installed", {"app", prepared.name});
  co_return InstallContinue();
}

asio::awaitable<RebootHandled> handle_install_reboot(const PreparedApp& prepared,
                                                     std::uint32_t reboot_count,
                                                     const AppServices& services) {
  const auto target = app::reboot_exec_override();
  AppStatusReport announcement;
  announcement.app = prepared.name;
  announcement.status = AppStatus::Rebooting;
  announcement.summary_version = services.summary->version;
  auto announce =
      report_app_status(services.client, services.summary->node_id, std::move(announcement));
  const auto announced = co_await std::move(announce);
  if (!announced) {
    QEL_WARN(kTarget, "could not announce the reboot; restarting anyway", {"app", prepared.name},
             {"error", describe(announced.error())});
  }
  const auto message = "app " + prepared.name + " install requests reboot (" +
                       budget_text(reboot_count) + ")";
  QEL_INFO(kTarget, message, {"app", prepared.name}, {"reboots", reboot_count},
           {"cap", app::kRebootBudget});

  auto reboot = [target, text = prepared.name + " install"] {
    return app::reboot_node(target, text);
  };
  const auto outcome = co_await rt::spawn_blocking(std::move(reboot));
  if (outcome == app::RebootOutcome::Issued) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (outcome == app::RebootOutcome::Recorded) co_return RebootHandled::Recorded;

  const auto refused = "app " + prepared.name +
                       " install asked for a reboot but this node would not restart; the install "
                       "re-runs on the next pass";
  QEL_WARN(kTarget, refused, {"app", prepared.name});
  // Reported, or the pass would end as though the install had gone through.
  auto report = report_app_failed(services.client, services.summary->node_id,
                                  services.summary->version, prepared.name,
                                  FailureReason::InstallFailed, "install: reboot could not be issued");
  co_await std::move(report);
  co_return RebootHandled::Failed;
}

}  // namespace qel::agent
