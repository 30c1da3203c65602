// The converge pass's seam: the pass's record of one assigned app, what one pass shares with
// the install and start of each app, and the steps the app supervisor carries out for it.
// The app supervisor (app_supervisor.h) is the one implementation; the pass's tests record.
// A step hands its failure back to the pass (AppFailure), which reports it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "agent/apps/app_report.h"
#include "agent/apps/node_summary.h"
#include "app/model/app_config.h"
#include "app/probe/probe_context.h"
#include "app/process/phase_env.h"
#include "app/tls/renewal.h"
#include "rt/cancel.h"
#include "rt/fs.h"
#include "rt/result.h"

namespace qel::app {
class SecretResolver;
}

namespace qel::agent {

// One assigned app, from its resolve on.
struct PassApp {
  AppAssignment assignment;  // its params receive the values the pass resolves
  std::string name;          // unique within the pass ("web", "web-2")
  std::string repository;    // as the server resolved the artifact
  std::string digest;
  rt::AnchoredDir app_dir;  // app_dir_for: "apps" as it is, its name and version walked
  std::string version;                       // the assignment's version, or "default"
  std::optional<app::RenewalDelay> renewal;  // of the leaf certificates its parameters hold
  // From the parameters phase on: its configuration, read once, and the delivery records of
  // its parameters (the assignment's, the sourced ones filled in).
  app::AppConfig config;
  app::ParamEntries params;
};

// What one pass shares with the install and start of each of its apps.
struct PassContext {
  std::shared_ptr<const NodeSummary> summary;
  // The summary's reports; its calls end at `stop`.
  AppReporter reports;
  std::shared_ptr<app::SecretResolver> secrets;  // one per pass
  // Where an app's endpoints also answer (the node's held pool addresses); empty: the pool
  // addresses are not held, or the pass installs only.
  app::DeliveredOn delivered_on;
  // Cancelled when the pass must end at once (the agent stops): the steps give up what they
  // wait on and report nothing more.
  rt::CancellationToken stop;
};

// What installing one app came to.
struct InstallOutcome {
  enum class Kind {
    Installed,     // installed, now or before: the pass goes on
    Rebooted,      // its install asked for a reboot, which was recorded: the pass ends done,
                   // with no apps
    RebootFailed,  // its install asked for a reboot and the node would not restart: the pass
                   // reports `failure` and ends blocked
    Failed,        // the pass logs and reports `failure` and ends blocked
  };
  Kind kind = Kind::Installed;
  AppFailure failure;  // RebootFailed, Failed: InstallFailed or ConfigInvalid, and the detail
};

// What starting one app came to, when it did not fail.
enum class StartOutcome {
  Running,    // the app runs (reported "ready") and is kept among the started apps
  Completed,  // it has no start command: reported "completed", nothing runs
  Stopped,    // the pass was stopped before the app was ready; nothing of it runs
};
// A failed start leaves nothing of the app behind, its parameter directory removed; the pass
// reports the failure.
using StartResult = Expected<StartOutcome, AppFailure>;

// Every call comes from the converge loop's task, one at a time; `pass` is borrowed until the
// call completes.
class AppSteps {
 public:
  virtual ~AppSteps() = default;
  virtual boost::asio::awaitable<InstallOutcome> install(const PassApp& app,
                                                         const PassContext& pass) = 0;
  // A running app joins the running apps.
  virtual boost::asio::awaitable<StartResult> start(PassApp app, const PassContext& pass) = 0;
  // Stops the apps started by the current pass and forgets them.
  virtual boost::asio::awaitable<void> stop_started() = 0;
};

}  // namespace qel::agent
