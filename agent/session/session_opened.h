// Each new session's summary handed to convergence: the first well-formed summary starts the
// converge loop, later ones replace the summary it watches.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "agent/session/session_context.h"

namespace qel::agent {

namespace v1 {
class ConnectResponse;
}

// Reads the reply's summary document into a NodeSummary, caches a non-zero heartbeat interval
// in the data directory, records the baking flag and feeds the converge loop (spawning it the
// first time). A summary that is not a JSON object is logged and ignored: the session goes
// on. Never fails. Returns the summary's version, 0 for one that was ignored. Runs on the
// session loop's task; the file write goes to the blocking pool.
boost::asio::awaitable<std::uint64_t> handle_session_opened(SessionContext& ctx,
                                                            const v1::ConnectResponse& response,
                                                            const std::string& node_id);

// Cancels the converge loop's token and drops its summary feed; does nothing when no loop was
// started. Does not wait for the loop to end: its task joins `ctx.stopped_loops`.
void stop_converge_loop(SessionContext& ctx);

}  // namespace qel::agent
