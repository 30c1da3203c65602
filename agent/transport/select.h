// The one-time choice between native gRPC and the WebSocket tunnel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "agent/runtime/backoff.h"
#include "agent/transport/channel.h"
#include "agent/transport/server_url.h"

namespace qel::agent {

// The verdict of one probe attempt.
struct ProbeOutcome {
  enum class Kind { Native, Tunnel, Unreachable };
  Kind kind = Kind::Unreachable;
  std::string text;  // the tunnel's reason or the unreachable error; empty for Native

  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// What the Ping call gave: the reply's `pong`, or the failed call's code number and message.
struct PingFailure {
  int code = 2;
  std::string message;
};
using PingResult = std::expected<std::string, PingFailure>;

// The verdict for a Ping that ended (reply or status) after the connection check passed.
ProbeOutcome classify_ping(const PingResult& ping);

// The verdict when the Ping did not end within `limit`: "no reply within 10s".
ProbeOutcome no_reply_within(std::chrono::nanoseconds limit);

// One probe attempt: builds a native channel, runs the connection check and then `ping` on the
// channel (no node id, no proof), all within `limit`; the channel is dropped afterwards.
using PingCall =
    std::function<boost::asio::awaitable<PingResult>(std::shared_ptr<grpc::Channel>)>;
boost::asio::awaitable<ProbeOutcome> probe_transport(const ServerTarget& target,
                                                     std::chrono::nanoseconds limit,
                                                     const PingCall& ping);

struct Selection {
  Transport transport = Transport::NativeGrpc;
  std::string reason;
};

// The seams of the selection loop; the agent binds them to the real probe and to
// `sleep_or_cancel` with the runtime token, tests to scripted outcomes and instant waits.
struct SelectionSteps {
  // One probe attempt.
  std::function<boost::asio::awaitable<ProbeOutcome>()> probe;
  // True once the runtime token has fired.
  std::function<bool()> is_cancelled;
  // Waits for the delay; false when cancelled first.
  std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds)> wait;
};

// "ws"/"wss" URLs select the tunnel at once ("named by --server"). Otherwise probes until an
// attempt decides, waiting `backoff.next_delay()` after each unreachable outcome (warned as
// "server unreachable during transport probe; retrying"). On a selection the backoff is reset
// and "agent transport selected for this process" is logged. Nothing when cancelled first.
boost::asio::awaitable<std::optional<Selection>> select_transport(const ServerTarget& target,
                                                                  Backoff& backoff,
                                                                  const SelectionSteps& steps);

}  // namespace qel::agent
