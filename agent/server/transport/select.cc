/*
 * Turns probe outcomes into a lasting choice of transport. A loop runs the probe step, stops at
 * the first outcome that names a transport, and otherwise waits for the backoff's next delay and
 * tries again. The steps are passed in as functions, so the loop itself touches neither the
 * network nor the clock.
 */
#include "agent/server/transport/select.h"

#include <fmt/format.h>

#include "agent/server/transport/unreachable.h"
#include "log/log.h"
#include "rt/cancel.h"
#include "rt/retry_delay.h"
#include "rt/time.h"

namespace qel::agent {
namespace {

constexpr std::string_view kTarget = "qel_agent::runtime";

Selection selected(rt::Backoff& backoff, Transport transport, std::string reason) {
  // Delays that grew during failed probes must not carry over to whoever uses this backoff next.
  backoff.reset();
  QEL_INFO(kTarget, "agent transport selected for this process",
           {"transport", transport_name(transport)}, {"reason", reason});
  return Selection{transport, std::move(reason)};
}

}  // namespace

ProbeOutcome classify_ping(const CallResult<std::string>& pong) {
  using Kind = ProbeOutcome::Kind;
  if (pong) {
    // A successful call with nothing in its pong does not count as working gRPC, so it selects the
    // tunnel.
    if (pong->empty()) return {Kind::Tunnel, "probe reply carried an empty body"};
    return {Kind::Native, ""};
  }
  auto text = describe(pong.error());
  // Only an unreachable status leads to another probe; any other error settles on the tunnel, with
  // the error text as the reason.
  if (is_unreachable(pong.error())) return {Kind::Unreachable, std::move(text)};
  return {Kind::Tunnel, std::move(text)};
}

ProbeOutcome no_reply_within(std::chrono::nanoseconds limit) {
  // The cast drops fractions: a limit of 1500 ms reads "1s".
  return {ProbeOutcome::Kind::Unreachable,
          fmt::format("no reply within {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
}

SelectionSteps runtime_selection_steps(const ServerTarget& target,
                                       const rt::CancellationToken& token,
                                       std::chrono::nanoseconds limit) {
  // The coroutines these functions start use the captured target and token in place, so the steps
  // must outlive any probe or wait still running.
  return {
      .probe = [target, limit] { return probe_transport(target, limit); },
      .is_cancelled = [token] { return token.is_cancelled(); },
      .wait = [token](std::chrono::nanoseconds delay) -> boost::asio::awaitable<bool> {
        const bool elapsed = co_await rt::sleep_or_cancel(delay, token);
        co_return elapsed;
      },
  };
}

boost::asio::awaitable<std::optional<Selection>> select_transport(const ServerTarget& target,
                                                                  rt::Backoff& backoff,
                                                                  const SelectionSteps& steps) {
  // This path returns before the token is looked at, so it selects the tunnel even when already
  // cancelled.
  if (target.names_tunnel) {
    co_return selected(backoff, Transport::WebSocketTunnel, "named by --server");
  }
  for (;;) {
    // Checked before each probe only: if the token fires during a probe that decides, the
    // selection is still returned.
    if (steps.is_cancelled()) co_return std::nullopt;
    ProbeOutcome outcome = co_await steps.probe();
    switch (outcome.kind) {
      case ProbeOutcome::Kind::Native:
        co_return selected(backoff, Transport::NativeGrpc, "probe succeeded");
      case ProbeOutcome::Kind::Tunnel:
        co_return selected(backoff, Transport::WebSocketTunnel, "probe failed: " + outcome.text);
      case ProbeOutcome::Kind::Unreachable:
        break;
    }
    auto delay = backoff.next_delay();
    QEL_WARN(kTarget, "server unreachable during transport probe; retrying",
             {"error", outcome.text}, {"retrying_in", rt::format_retry_delay(delay)});
    if (!co_await steps.wait(delay)) co_return std::nullopt;
  }
}

boost::asio::awaitable<std::optional<Selection>> select_transport(
    const ServerTarget& target, rt::Backoff& backoff, const rt::CancellationToken& token) {
  auto steps = runtime_selection_steps(target, token);
  // Awaited here rather than handed back, because the steps live in this coroutine's frame and the
  // loop holds a reference to them.
  co_return co_await select_transport(target, backoff, steps);
}

}  // namespace qel::agent
