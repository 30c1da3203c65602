// The one-time choice between native gRPC and the WebSocket tunnel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent/server/call_status.h"
#include "agent/server/transport/channel.h"
#include "agent/server/transport/server_url.h"
#include "rt/backoff.h"

namespace qel::rt {
class CancellationToken;
}

namespace qel::agent {

// The verdict of one probe attempt.
struct ProbeOutcome {
  enum class Kind { Native, Tunnel, Unreachable };
  Kind kind = Kind::Unreachable;
  std::string text;  // the tunnel's reason or the unreachable error; empty for Native

  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// The Ping's time limit, measured locally (no deadline is sent).
inline constexpr std::chrono::seconds kProbeLimit{10};

// The verdict for a Ping that ended, with the reply's `pong` or the call's status, after the
// connection check passed.
ProbeOutcome classify_ping(const CallResult<std::string>& pong);

// The verdict when the Ping did not end within `limit`: "no reply within 10s".
ProbeOutcome no_reply_within(std::chrono::nanoseconds limit);

// One probe attempt: builds a native channel, checks that a connection can be made (resolve,
// TCP, TLS with "h2") and sends Ping (no node id, no proof) on the channel, all within
// `limit`; the channel is dropped afterwards.
boost::asio::awaitable<ProbeOutcome> probe_transport(const ServerTarget& target,
                                                     std::chrono::nanoseconds limit = kProbeLimit);

struct Selection {
  Transport transport = Transport::NativeGrpc;
  std::string reason;
};

// The seams of the selection loop; `runtime_selection_steps` binds them to the real probe and
// the runtime token, tests also to scripted outcomes and instant waits.
struct SelectionSteps {
  // One probe attempt.
  std::function<boost::asio::awaitable<ProbeOutcome>()> probe;
  // True once the runtime token has fired.
  std::function<bool()> is_cancelled;
  // Waits for the delay; false when cancelled first.
  std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds)> wait;
};

// `probe_transport(target, limit)`, the token's state and `sleep_or_cancel` with the token.
// `target` is copied; `token` too (a handle to the same token).
SelectionSteps runtime_selection_steps(const ServerTarget& target,
                                       const rt::CancellationToken& token,
                                       std::chrono::nanoseconds limit = kProbeLimit);

// "ws"/"wss" URLs select the tunnel at once ("named by --server"). Otherwise probes until an
// attempt decides, waiting `backoff.next_delay()` after each unreachable outcome (warned as
// "server unreachable during transport probe; retrying"). On a selection the backoff is reset
// and "agent transport selected for this process" is logged. Nothing when cancelled first.
// A Ping in flight is not interrupted by the token; the wait after it is.
boost::asio::awaitable<std::optional<Selection>> select_transport(const ServerTarget& target,
                                                                  rt::Backoff& backoff,
                                                                  const SelectionSteps& steps);
boost::asio::awaitable<std::optional<Selection>> select_transport(
    const ServerTarget& target, rt::Backoff& backoff, const rt::CancellationToken& token);

}  // namespace qel::agent
