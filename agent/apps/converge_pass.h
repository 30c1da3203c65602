// The converge pass: one node summary made into installed and running apps, phase by phase
// (resolve, pull, parameters, install, cache cleaning, start), failing fast; and its own
// operations: unique app names, the registry host of the server, the pass's renewal delay and
// the pool-address lookup it hands to app start.
//
//   auto apps = make_pass_apps(inputs, steps);        // a ConvergeApps for the converge loop
//   PassOutcome outcome = co_await converge_pass(inputs, summary, *steps);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/apps/converge_loop.h"
#include "agent/apps/node_summary.h"
#include "agent/apps/rpc.h"
#include "agent/server/client.h"
#include "agent/pool_loopback/pool_addresses.h"
#include "agent/resolver/resolver_store.h"
#include "app/tls/renewal.h"
#include "rt/env.h"

namespace qel::app {
class SecretResolver;
}
namespace qel::http {
class HttpClient;
}

namespace qel::agent {

// One unique name per assignment, in order. The first assignment of a name keeps it; a later
// one gets "{name}-{n}", n counting the occurrences of the name (web, web, web give web,
// web-2, web-3). A candidate that an earlier app already uses as its name, or whose app
// directory (of the same version) an earlier app already has, moves on to the next n, so two
// apps never share a directory: web, web, web-2 give web, web-2, web-2-2, and "a b", "a_b"
// of one version give "a b", "a_b-2".
std::vector<std::string> dedupe_app_names(const std::vector<AppAssignment>& assignments);

// The assignment's version, or "default" when it has none.
std::string version_text(const AppAssignment& assignment);

// Where the pass pulls from: the server URL without "https://" (or else "http://") and
// without every trailing "/"; plain HTTP exactly when the URL begins with "http://". The
// prefixes are matched byte for byte (capitals are not recognised).
struct RegistryHost {
  std::string host;
  bool plain_http = false;
  friend bool operator==(const RegistryHost&, const RegistryHost&) = default;
};
RegistryHost registry_host(std::string_view server_url);

// The pass's renewal delay: `app` replaces `pass` when `pass` is none or longer.
void fold_renewal_delay(std::optional<app::RenewalDelay>& pass,
                        const std::optional<app::RenewalDelay>& app);

// Given an endpoint name, the addresses (as text) of the node's pool addresses when the
// node's pool has a "public" endpoint of exactly that name; else nothing. Reads only; may be
// called from any thread.
using PoolEndpointLookup = std::function<std::vector<std::string>(std::string_view endpoint)>;
PoolEndpointLookup pool_service_endpoints_lookup(std::string pool, ResolverStore store,
                                                 std::shared_ptr<PoolAddressWatch> addresses);

// The pass's record of one assigned app, from its resolve on.
struct PassApp {
  AppAssignment assignment;  // its params receive the values the pass resolves
  std::string name;          // unique within the pass
  std::string repository;    // as the server resolved the artifact
  std::string digest;
  std::filesystem::path app_dir;
  std::string version;  // the assignment's version, or "default"
  std::optional<app::RenewalDelay> renewal;
};

// What the install step of one app came to.
struct InstallStepOutcome {
  enum class Kind {
    Continue,      // installed, now or before
    Rebooted,      // a reboot was recorded or refused: the pass ends done, with no apps
    RebootFailed,  // the reboot handling reported a failure itself: the pass ends blocked
    Failed,        // the pass reports `reason` and `detail` for the app and ends blocked
  };
  Kind kind = Kind::Continue;
  FailureReason reason = FailureReason::InstallFailed;
  std::string detail;
};

// What starting one app came to.
enum class StartStepOutcome {
  Running,          // the app runs and is kept among the started apps
  NothingRunning,   // it ended at once with a report (no start command)
  FailureReported,  // its failure went to the server; nothing of it runs
};

// What one pass hands to the install and start steps.
struct PassServices {
  std::shared_ptr<const NodeSummary> summary;
  std::shared_ptr<app::SecretResolver> secrets;  // one per pass
  PoolEndpointLookup lookup;                     // empty: no pool-address watch, or baking
};

// The app supervisor's side of the pass and of the loop: installing and starting one app,
// keeping the apps it started, stopping them. Every call comes from the converge loop's task.
class AppSteps {
 public:
  virtual ~AppSteps() = default;
  virtual boost::asio::awaitable<InstallStepOutcome> install(const PassApp& app,
                                                             const PassServices& services) = 0;
  // A running app joins the running apps.
  virtual boost::asio::awaitable<StartStepOutcome> start(PassApp app,
                                                         const PassServices& services) = 0;
  // Stops the apps started since the last `begin_pass` and forgets them.
  virtual boost::asio::awaitable<void> stop_started() = 0;
  virtual void begin_pass() = 0;
  virtual boost::asio::awaitable<void> reap_exited() = 0;
  virtual boost::asio::awaitable<void> stop_all() = 0;
};

// What the pass is given besides the summary.
struct PassInputs {
  AgentServiceClient client;  // with the node's proof signer and its shared clock offset
  std::filesystem::path root;  // the data directory: apps below it, reboot files beside them
  ResolverStore resolver_store;
  std::shared_ptr<PoolAddressWatch> pool_addresses{};  // may be null
  // The registry clients' options and the blob cache's environment (QEL_CACHE_DIR); empty:
  // the process's.
  rt::EnvLookup env{};
  std::shared_ptr<http::HttpClient> registry_http{};
  // How long a resolver-backed parameter waits for a first pushed state.
  std::chrono::steady_clock::duration resolver_wait = std::chrono::seconds(30);
};

// Runs one pass over `summary`. Reports go to the server; nothing fails.
boost::asio::awaitable<PassOutcome> converge_pass(const PassInputs& inputs, NodeSummary summary,
                                                  AppSteps& steps);

// The loop's apps: passes through `converge_pass`, the rest through `steps`.
std::shared_ptr<ConvergeApps> make_pass_apps(PassInputs inputs, std::shared_ptr<AppSteps> steps);

// The pass inputs of a converge loop's inputs.
PassInputs pass_inputs(const ConvergeInputs& inputs);

}  // namespace qel::agent
