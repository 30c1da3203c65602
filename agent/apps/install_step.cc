/*
 * Runs an app's install phase until its digest is marked installed, and turns a reboot request
 * into a node restart. The step checks the marker, then the directory, then the reboot state, and
 * runs the phase last; each of these can end it early. The marker is written only after a success
 * without a reboot request. Carrying out the reboot is a separate call, made by the caller with
 * the returned count. Both entry points take the app by reference, so it must outlive the awaited
 * coroutine.
 */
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
#include "log/log.h"
#include "rt/blocking.h"
#include "rt/fs.h"
#include "rt/os_error.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "qel_agent::apps::converge";

// A count of 2 gives "2/" followed by the value of kRebootBudget.
std::string budget_text(std::uint32_t count) {
  return std::to_string(count) + "/" + std::to_string(app::kRebootBudget);
}

// Returns a bare unexpected, which converts to the result types of both prepare_shim and
// run_install_step.
std::unexpected<AppFailure> install_failure(std::string detail) {
  return std::unexpected(AppFailure{FailureReason::InstallFailed, std::move(detail)});
}

// Whether the marker records a finished install of the app's digest: a marker of another
// digest describes files that are no longer there.
asio::awaitable<bool> installed_before(const PassApp& app) {
  auto read = [dir = app.app_dir] { return read_install_marker(dir); };
  const auto marker = co_await rt::spawn_blocking(std::move(read));
  // A missing marker gives false too. If the marker holds digest A and the app now has digest B,
  // the result is false, the phase runs, and a success without a reboot request rewrites the
  // marker with B.
  co_return marker && marker->installed && marker->digest == app.digest;
}

// Why the app directory cannot be opened without following a link, if it cannot: the phase
// runs there, never where a link put in its place points.
asio::awaitable<std::optional<std::string>> app_dir_refusal(const PassApp& app) {
  auto open = [dir = app.app_dir]() -> std::optional<std::string> {
    // The opened directory is dropped at once; only whether it could be opened matters here.
    auto opened = rt::open_anchored_dir(dir, false);
    if (opened) return std::nullopt;
    return rt::os_error_text(opened.error());
  };
  co_return co_await rt::spawn_blocking(std::move(open));
}

// The install phase's reboot shim; a spent reboot budget is warned of (the phase still runs,
// and the shim refuses its requests).
asio::awaitable<Expected<app::RebootShim, AppFailure>> prepare_shim(const PassApp& app,
                                                                    std::filesystem::path root) {
  // The assignment's own name selects the reboot state, as it also names the app in the phase run
  // below; the message text uses the pass's name for the app.
  const std::string& app_name = app.assignment.name;
  auto prepare = [root = std::move(root), app_name, version = app.version] {
    return app::prepare_reboot_shim(root, app_name, version, "install");
  };
  auto shim = co_await rt::spawn_blocking(std::move(prepare));
  if (!shim) co_return install_failure("install: reboot state: " + shim.error().message());
  if (shim->reboot_count >= app::kRebootBudget) {
    const auto message = "app " + app.name + " install has spent its reboot budget (" +
                         budget_text(shim->reboot_count) + "); further reboot requests are refused";
    QEL_WARN(kTarget, message, {"app", app_name}, {"reboots", shim->reboot_count},
             {"cap", app::kRebootBudget});
  }
  co_return std::move(*shim);
}

// The install phase of the app with its configuration and parameters, its output logged.
asio::awaitable<app::AppResult<app::RebootCheck>> run_install_phase(const PassApp& app,
                                                                    app::RebootShim shim,
                                                                    app::SecretResolver* secrets,
                                                                    rt::CancellationToken stop) {
  // This is an ordinary function, not a coroutine: the run is filled in during the call, and the
  // phase proceeds when the caller awaits the returned object.
  app::PhaseRun run;
  run.phase = "install";
  run.app = app.assignment.name;
  run.record = app.config.install;
  run.app_dir = app.app_dir.path();
  run.version = app.version;
  run.entries = app.params;
  run.resolver = secrets;
  run.shim = std::move(shim);
  run.on_line = make_phase_output_callback(app.name);
  run.stop = std::move(stop);
  // The run owns the watch, so the watch lives as long as the run does and needs no explicit end
  // here.
  run.groups =
      std::make_shared<RunningGroups::Watch>(running_groups(), "install phase of " + app.name);
  return app::run_phase(std::move(run));
}

}  // namespace

asio::awaitable<InstallStepResult> run_install_step(const PassApp& pass_app,
                                                    std::filesystem::path data_dir,
                                                    app::SecretResolver* secrets,
                                                    rt::CancellationToken stop) {
  // An earlier install gives the same empty result as a fresh one, so the caller goes on alike in
  // both cases.
  if (co_await installed_before(pass_app)) co_return std::nullopt;
  if (auto refused = co_await app_dir_refusal(pass_app)) {
    co_return install_failure("install: app directory: " + *refused);
  }
  auto shim = co_await prepare_shim(pass_app, std::move(data_dir));
  // Passed on unchanged, since prepare_shim has already put the "install: reboot state: " prefix
  // on the detail.
  if (!shim) co_return std::unexpected(std::move(shim.error()));
  auto phase = run_install_phase(pass_app, std::move(*shim), secrets, std::move(stop));
  auto checked = co_await std::move(phase);
  if (!checked) co_return install_failure("install: " + checked.error().message());
  // Tested before the marker is written: a marker written for this digest now would make
  // installed_before skip the run that must follow the reboot.
  if (checked->reboot_requested()) {
    RebootRequest requested;
    // The dereference relies on reboot_requested() being true only when requested_count is set.
    requested.count = *checked->requested_count;
    co_return requested;
  }
  InstallMarker installed;
  installed.digest = pass_app.digest;
  installed.installed = true;
  auto write = [installed, dir = pass_app.app_dir] { write_install_marker(installed, dir); };
  // The write is awaited, so the step does not return while the marker is still being written.
  co_await rt::spawn_blocking(std::move(write));
  QEL_DEBUG(kTarget, "installed", {"app", pass_app.name});
  co_return std::nullopt;
}

asio::awaitable<InstallOutcome> handle_install_reboot(const PassApp& pass_app,
                                                      std::uint32_t reboot_count,
                                                      const AppReporter& reports) {
  const auto target = app::reboot_exec_override();
  // The announcement has to come before the restart, because an issued restart ends this process
  // and nothing could be sent afterwards.
  auto announce = reports.status(pass_app.name, AppStatus::Rebooting);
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
  // _Exit runs no destructors or exit handlers and is not certain to flush stdio, so the C streams
  // are flushed first. Leaving here also keeps the pass from going on to later phases on a node
  // that is about to restart.
  if (outcome == app::RebootOutcome::Issued) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  InstallOutcome handled;
  // The process stays up in this case, so the caller has to act on the kind; no failure is filled
  // in.
  if (outcome == app::RebootOutcome::Recorded) {
    handled.kind = InstallOutcome::Kind::Rebooted;
    co_return handled;
  }
  // Every outcome other than Issued and Recorded ends up here. run_install_step wrote no marker
  // for the request, so the next pass finds the install unfinished and runs the phase again.
  const auto refused = "app " + pass_app.name +
                       " install asked for a reboot but this node would not restart; the install "
                       "re-runs on the next pass";
  QEL_WARN(kTarget, refused, {"app", pass_app.name});
  // A failure, or the pass would end as though the install had gone through.
  handled.kind = InstallOutcome::Kind::RebootFailed;
  handled.failure = AppFailure{FailureReason::InstallFailed, "install: reboot could not be issued"};
  co_return handled;
}

}  // namespace qel::agent
