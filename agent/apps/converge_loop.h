// The converge loop: the one long-lived task that owns the node's running apps. It receives
// each session's summary, decides when a converge pass must run, stops every running app
// before each pass, sweeps apps that have exited, re-runs the pass when a leaf certificate is
// due or a retry is, and stops everything when it ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/apps/converge_pass.h"
#include "agent/apps/node_summary.h"
#include "agent/node_services/node_services.h"
#include "rt/cancel.h"
#include "rt/watch.h"

namespace qel::agent {

// The apps the loop keeps and the pass that replaces them. The app supervisor is the real one;
// tests give their own. Every call comes from the loop's task, one at a time.
class ConvergeApps {
 public:
  virtual ~ConvergeApps() = default;
  // Runs a converge pass on `summary`. The apps it starts become the running apps. Once
  // `stop` is cancelled the pass ends at once: what it waits on is cancelled (server calls,
  // transfers, a provider's announcement, the install phase), nothing more is reported and
  // the apps it started are left to stop_all.
  virtual boost::asio::awaitable<PassOutcome> run_pass(NodeSummary summary,
                                                       rt::CancellationToken stop) = 0;
  // Forgets the running apps that have exited, reporting how each ended. Never blocks.
  virtual boost::asio::awaitable<void> reap_exited() = 0;
  // Stops every running app, one at a time, and forgets them.
  virtual boost::asio::awaitable<void> stop_all() = 0;
};

// The loop's fixed durations. Tests shrink them.
struct ConvergeTimings {
  std::chrono::nanoseconds sweep_interval = std::chrono::milliseconds(200);
  std::chrono::nanoseconds retry_base = std::chrono::seconds(30);  // doubled per strike
  std::chrono::nanoseconds retry_max = std::chrono::seconds(900);  // from the fifth strike on
};

struct ConvergeInputs {
  rt::WatchReceiver<std::optional<NodeSummary>> summaries;
  NodeServices node;
  // Ends the loop, cancelling a pass under way; not tied to the node's shutdown.
  rt::CancellationToken converge;
  // Made once, from the node's services, when the loop starts. Empty: a pass starts nothing.
  std::function<std::shared_ptr<ConvergeApps>(const NodeServices&)> make_apps;
  ConvergeTimings timings;
};

// Runs until `inputs.converge` is cancelled (a pass under way ends at once) or the summary
// sender is dropped; every running app is stopped before it returns. A summary that arrives
// during a pass waits for its end. Never fails.
boost::asio::awaitable<void> converge_loop(ConvergeInputs inputs);

// The loop's retry bookkeeping after a blocked pass.
struct RetryState {
  bool blocked = false;
  bool waiting_for_certificate = false;
  std::optional<std::chrono::steady_clock::time_point> retry_deadline;
  std::uint32_t strikes = 0;  // stops at its maximum
};

// Updates `state` after a blocked outcome: a failed pass (no service) retries only when it
// was a renewal pass; a pass waiting for a certificate always re-checks. The delay is
// `retry_base` shifted left by the strikes while they are below 5, else `retry_max`.
void schedule_certificate_retry(const std::optional<std::string>& service, bool renewal_pass,
                                RetryState& state, const ConvergeTimings& timings,
                                std::chrono::steady_clock::time_point now);

}  // namespace qel::agent
