// The session loop: the node's identity, one server session at a time (Connect, Heartbeat at
// the server's pace), reconnection, re-enrollment, termination and Disconnect on shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/session/agent_error.h"
#include "agent/session/session_context.h"

namespace qel::agent {

// After this many clock corrections of one beat in a row, the beat counts as failed (and
// waits its backoff) instead of being sent again at once.
inline constexpr int kHeartbeatSkewCorrections = 3;

// Runs until the cancellation token fires (then sends Disconnect when a session is open), the
// server terminates the node, or enrollment fails. Success after a shutdown, a cancelled
// enrollment and a termination that removed `node_id`; the enrollment error, or the failed
// removal of `node_id`, otherwise. Cancellation also ends an in-flight Connect at once.
boost::asio::awaitable<Expected<void, AgentError>> run_sessions(SessionContext ctx,
                                                                SessionHooks hooks);

// The production power-off hook: generalizes and powers off on the blocking pool, then ends
// the process.
boost::asio::awaitable<void> power_off_on_blocking_pool();

}  // namespace qel::agent
