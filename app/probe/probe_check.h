// One check of an endpoint: every target of a TCP or HTTP check at once, or the probe command.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "app/probe/probe_context.h"
#include "app/probe/probe_spec.h"
#include "rt/result.h"

namespace qel::app {

// Runs one check of the probe's kind: success, or the failure text that may become the
// endpoint's unready reason. TCP and HTTP attempts on all targets (probe_targets) run
// concurrently and are all awaited; the check fails with the text of the first target in
// target order that failed. A spec that checks nothing passes.
boost::asio::awaitable<Result<>> run_probe_check(const ProbeSpec& spec, const ProbeContext& context);

// The check a probe task runs; run_probe_check in the agent, a script in tests.
using ProbeCheck =
    std::function<boost::asio::awaitable<Result<>>(const ProbeSpec&, const ProbeContext&)>;

}  // namespace qel::app
