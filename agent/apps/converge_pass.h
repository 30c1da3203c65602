// The converge pass: one node summary made into installed and running apps, phase by phase,
// failing fast; and its own operations: unique app names, the registry host of the server, the
// pass's renewal delay and the pool-address lookup it hands to app start.
//
//   PassOutcome outcome = co_await converge_pass(inputs, summary, steps);  // steps: the supervisor
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/apps/app_steps.h"
#include "agent/apps/node_summary.h"
#include "agent/node_services/node_services.h"
#include "agent/resolver/resolver_store.h"
#include "app/probe/probe_context.h"
#include "app/tls/renewal.h"
#include "rt/cancel.h"
#include "rt/env.h"

namespace qel::agent {

// What a converge pass ended in.
struct PassOutcome {
  enum class Kind {
    Done,     // every phase ran: the apps it started run
    Blocked,  // it failed (reported, the apps it started stopped), or it waits for `service`
    Stopped,  // its stop came first: nothing more was reported; what it started is left to stop
  };
  Kind kind = Kind::Done;
  // Done: the names of the apps the pass started (they are running now).
  std::vector<std::string> started;
  // Done: the time until the first of the pass's leaf certificates is due.
  std::optional<std::chrono::nanoseconds> renewal_delay;
  // Blocked: the service whose public certificate the pass waits for; none when the pass
  // failed.
  std::optional<std::string> service;

  static PassOutcome done(std::vector<std::string> started,
                          std::optional<std::chrono::nanoseconds> renewal_delay = std::nullopt);
  static PassOutcome blocked(std::optional<std::string> service = std::nullopt);
  static PassOutcome stopped();
};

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
app::DeliveredOn pool_service_endpoints_lookup(std::string pool, ResolverStore store,
                                               std::shared_ptr<PoolAddressWatch> addresses);

// What a pass is given besides the summary: the node's services and its own settings.
struct PassInputs {
  NodeServices node;
  // The registry clients' options and the blob cache's environment (QEL_CACHE_DIR); empty:
  // the process's.
  rt::EnvLookup env{};
  // How long a resolver-backed parameter waits for a first pushed state.
  std::chrono::steady_clock::duration resolver_wait = std::chrono::seconds(30);
};

// Runs one pass over `summary`, phase after phase for all apps, the first failure ending it:
// resolve, pull, parameters, install, empty the blob cache, start (a baking node reports its
// apps "stopped" instead). Every failure is reported here, the steps' among them; nothing
// fails. Once `stop` is cancelled the pass ends at once, stopped, without a report: its server
// calls and transfers are cancelled, and the steps are handed the token (PassContext::stop).
boost::asio::awaitable<PassOutcome> converge_pass(const PassInputs& inputs, NodeSummary summary,
                                                  AppSteps& steps, rt::CancellationToken stop = {});

}  // namespace qel::agent
