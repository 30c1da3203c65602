// The converge pass's seam: the pass's record of one assigned app, what one pass shares with
// the install and start of each app, and the steps the app supervisor carries out for it.
// The app supervisor (app_supervisor.h) is the one implementation; the pass's tests record.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/apps/node_summary.h"
#include "agent/apps/rpc.h"
#include "app/probe/probe_context.h"
#include "app/tls/renewal.h"
#include "rt/cancel.h"
#include "rt/fs.h"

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
};

// What one pass shares with the install and start of each of its apps.
struct PassContext {
  std::shared_ptr<const NodeSummary> summary;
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
    Installed,        // installed, now or before: the pass goes on
    RebootRequested,  // the install phase asked for a reboot (`reboot_count`); the app
                      // supervisor carries it out and answers Rebooted or RebootFailed instead
    Rebooted,         // a reboot was recorded: the pass ends done, with no apps
    RebootFailed,     // the node would not restart, which was reported: the pass ends blocked
    Failed,           // the pass reports `reason` and `detail` for the app and ends blocked
  };
  Kind kind = Kind::Installed;
  FailureReason reason = FailureReason::InstallFailed;  // Failed: or ConfigInvalid
  std::string detail;                                   // Failed
  std::uint32_t reboot_count = 0;                       // RebootRequested
};

// What starting one app came to.
enum class StartOutcome {
  Running,          // the app runs and is kept among the started apps
  Completed,        // it has no start command: reported "completed", nothing runs
  FailureReported,  // its failure went to the server; nothing of it runs
  Stopped,          // the pass was stopped before the app was ready; nothing of it runs
};

// Every call comes from the converge loop's task, one at a time; `pass` is borrowed until the
// call completes.
class AppSteps {
 public:
  virtual ~AppSteps() = default;
  // Never RebootRequested.
  virtual boost::asio::awaitable<InstallOutcome> install(const PassApp& app,
                                                         const PassContext& pass) = 0;
  // A running app joins the running apps.
  virtual boost::asio::awaitable<StartOutcome> start(PassApp app, const PassContext& pass) = 0;
  // Stops the apps started by the current pass and forgets them.
  virtual boost::asio::awaitable<void> stop_started() = 0;
};

}  // namespace qel::agent
