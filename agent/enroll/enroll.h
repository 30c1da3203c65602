// Enrollment: attempts repeated with the runtime's backoff until the server gives the node an
// id, rejects it, or the agent shuts down.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "agent/enroll/enroll_attempt.h"
#include "agent/session/agent_error.h"
#include "rt/backoff.h"

namespace qel::agent {

// Enrolls the node, sending `previous_id` (the refused identity) until the server answers 404,
// and returns the new id, already stored in node_id (with the server's heartbeat interval when
// it named one). Errors:
//   RegistrationTokenRequired: no token in the context (nothing is sent);
//   Message: the server rejected the node (another 4xx), with the rejection text;
//   State: node_id could not be written or removed, unchanged;
//   Cancelled: `context.cancel` fired before an attempt, during one (the request is ended at
//   once) or during a wait between attempts.
// Every other failure is retried after `backoff.next_delay()`; a 404 also removes node_id and
// resets the log buffer first. Success sets `backoff` back to its initial delay. Events go to
// "qel_agent::runtime". Runs on the session loop's task; `backoff` is its own.
boost::asio::awaitable<EnrollResult> enroll(const EnrollContext& context, rt::Backoff& backoff,
                                            std::optional<std::string> previous_id);

}  // namespace qel::agent
