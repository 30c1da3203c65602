/*
 * Adapts the app supervisor's coroutines to the step interface that a converge pass calls. Each
 * install or start converts the pass's app and services into the supervisor's own structs, runs
 * one coroutine and maps its variant result to an outcome kind. Apps that start successfully join
 * one list, which the exit sweep and both stops consume. The steps share that list without a lock,
 * so they rely on being awaited one after another.
 */
#include "agent/apps/supervised_steps.h"

#include <variant>
#include <vector>

#include "agent/apps/app_supervisor.h"
#include "agent/apps/install_step.h"

namespace qel::agent {

namespace asio = boost::asio;

namespace {

PreparedApp prepared(const PassApp& app) {
  PreparedApp out;
  out.assignment = app.assignment;
  out.name = app.name;
  out.repository = app.repository;
  out.digest = app.digest;
  out.app_dir = app.app_dir;
  out.version = app.version;
  out.renewal = app.renewal;
  return out;
}

class SupervisedSteps final : public AppSteps {
 public:
  explicit SupervisedSteps(const ConvergeInputs& in)
      : client_(in.client),
        root_(in.converge_dir),
        endpoint_store_(in.endpoint_store),
        plugin_hub_(in.plugin_hub),
        shutdown_(in.cancel) {}

  asio::awaitable<InstallStepOutcome> install(const PassApp& app,
                                              const PassServices& services) override {
    const PreparedApp p = prepared(app);
    AppServices s = app_services(services);
    InstallStepResult step = co_await run_install_step(p, root_, s.secrets.get());
    // When the step yields neither a failure nor a reboot request, the outcome keeps its default
    // kind.
    InstallStepOutcome out;
    if (auto* failure = std::get_if<InstallFailure>(&step)) {
      out.kind = InstallStepOutcome::Kind::Failed;
      out.reason = failure->reason;
      out.detail = std::move(failure->detail);
    } else if (auto* reboot = std::get_if<InstallRebootRequested>(&step)) {
      const std::uint32_t count = reboot->reboot_count;
      RebootHandled handled = co_await handle_install_reboot(p, count, s);
      out.kind = handled == RebootHandled::Recorded ? InstallStepOutcome::Kind::Rebooted
                                                    : InstallStepOutcome::Kind::RebootFailed;
    }
    co_return out;
  }

  asio::awaitable<StartStepOutcome> start(PassApp app, const PassServices& services) override {
    AppServices s = app_services(services);
    StartOutcome outcome = co_await start_app(prepared(app), s);
    if (auto* running = std::get_if<RunningApp>(&outcome)) {
      // Only a running app is kept; a completed or failed one leaves nothing to sweep or stop.
      running_.push_back(std::move(*running));
      co_return StartStepOutcome::Running;
    }
    if (std::holds_alternative<AppCompleted>(outcome)) co_return StartStepOutcome::NothingRunning;
    co_return StartStepOutcome::FailureReported;
  }

  void begin_pass() override { pass_begin_ = running_.size(); }

  // Stops what was started since begin_pass: with 3 apps running then and 5 now, indexes 3 and 4
  // are stopped and the first 3 stay. An exit sweep in between could shrink the list below the
  // mark and make the erase range invalid.
  asio::awaitable<void> stop_started() override {
    std::vector<RunningApp> started;
    for (std::size_t i = pass_begin_; i < running_.size(); ++i) {
      started.push_back(std::move(running_[i]));
    }
    // Erased before the await, so the list holds no moved-from entries while the stops are in
    // progress.
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(pass_begin_), running_.end());
    co_await stop_apps(started, waits_);
  }

  asio::awaitable<void> reap_exited() override {
    // Without an earlier install or start there are no services to report exits with.
    if (running_.empty() || !last_) co_return;
    std::vector<RunningApp> apps = std::move(running_);
    // The result replaces the whole list, so an app added during this await would be lost.
    running_ = co_await reap_exited_apps(std::move(apps), *last_, shutdown_);
  }

  asio::awaitable<void> stop_all() override {
    co_await stop_apps(running_, waits_);
    running_.clear();
  }

 private:
  AppServices app_services(const PassServices& services) {
    // The summary is dereferenced here and must not be null.
    AppServices s{.client = client_.with_node_id(services.summary->node_id),
                  .summary = services.summary,
                  .endpoint_store = endpoint_store_,
                  .plugin_hub = plugin_hub_,
                  .secrets = services.secrets,
                  .delivered_on = {},
                  .waits = waits_};
    if (services.lookup) s.delivered_on = services.lookup;
    // Kept for reap_exited, which receives no services of its own.
    last_ = s;
    return s;
  }

  AgentServiceClient client_;
  std::filesystem::path root_;
  std::shared_ptr<EndpointStore> endpoint_store_;
  std::shared_ptr<PluginHub> plugin_hub_;
  rt::CancellationToken shutdown_;
  AppWaits waits_;
  std::vector<RunningApp> running_;
  // Zero until the first begin_pass, so stop_started would then stop every app.
  std::size_t pass_begin_ = 0;
  // The services of the latest pass: the sweep reports exits with its summary and client.
  std::optional<AppServices> last_;
};

}  // namespace

std::shared_ptr<AppSteps> make_supervised_steps(const ConvergeInputs& inputs) {
  return std::make_shared<SupervisedSteps>(inputs);
}

std::shared_ptr<ConvergeApps> make_converge_apps(const ConvergeInputs& inputs) {
  return make_pass_apps(pass_inputs(inputs), make_supervised_steps(inputs));
}

}  // namespace qel::agent
