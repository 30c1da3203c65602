// The probe tasks of a running app: one per endpoint, each checking its endpoint over and over
// and announcing every change of readiness through the app's callback.
//
//   auto set = spawn_probe_tasks(ex, "web", endpoint_probe_specs(config), std::move(context),
//                                callback);
//   ...
//   set.reset();  // the app stopped: its tasks end at their next await, announcing nothing
//
// The tasks log nothing and keep nothing beyond their own state: what becomes of a
// transition is the callback's business.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/endpoint_transition.h"
#include "app/probe/probe_check.h"
#include "app/probe/probe_context.h"
#include "app/probe/probe_spec.h"
#include "rt/task.h"

namespace qel::app {

// The tasks of one app, in spec order. Dropping the set aborts them all.
struct ProbeSet {
  std::vector<rt::AbortOnDrop<void>> tasks;
};

// One task per spec, each on its own strand of `ex`, sharing the context (read-only) and the
// callback. No specs: nothing is spawned and there is no set. Every task starts afresh:
// readiness unknown, sequence 0. `check` is the check each task runs.
std::optional<ProbeSet> spawn_probe_tasks(const boost::asio::any_io_executor& ex, std::string app,
                                          std::vector<ProbeSpec> specs, ProbeContext context,
                                          EndpointTransitionCallback callback,
                                          ProbeCheck check = run_probe_check);

// Requests the abort of every task and returns at once, without waiting for them to end.
void abort_probe_tasks(const ProbeSet& set);

// Aborts every task and waits until each has ended: no check runs and no announcement is made
// or in flight afterwards (an announcement awaited at the abort is cancelled with it). Once per
// set.
boost::asio::awaitable<void> end_probe_tasks(const ProbeSet& set);

// The body of one task. A spec that checks nothing announces ready (sequence 0) once, waits
// for the callback and ends. Any other repeats forever: check, debounce, and for a change call
// the callback and await it; then sleep the interval afresh (so one period is the check, the
// report and the interval). An abort ends it at whichever await it is in, announcing nothing
// more; a probe command running then is left running.
boost::asio::awaitable<void> run_probe_task(std::string app, ProbeSpec spec,
                                            std::shared_ptr<const ProbeContext> context,
                                            std::shared_ptr<const EndpointTransitionCallback> callback,
                                            ProbeCheck check);

}  // namespace qel::app
