#include "agent/transport/select.h"

#include <fmt/format.h>

#include "agent/runtime/retry_delay.h"
#include "agent/transport/unreachable.h"
#include "log/log.h"

namespace qel::agent {
namespace {

constexpr std::string_view kTarget = "qel_agent::runtime";

std::string_view status_code_name(int code) {
  static constexpr std::string_view kNames[] = {
      "Ok",      "Cancelled",         "Unknown",        "InvalidArgument", "DeadlineExceeded",
      "NotFound", "AlreadyExists",    "PermissionDenied", "ResourceExhausted",
      "FailedPrecondition", "Aborted", "OutOfRange",    "Unimplemented",   "Internal",
      "Unavailable", "DataLoss",      "Unauthenticated"};
  return code >= 0 && code < 17 ? kNames[code] : "Unknown";
}

Selection selected(Backoff& backoff, Transport transport, std::string reason) {
  backoff.reset();
  QEL_INFO(kTarget, "agent transport selected for this process",
           {"transport", transport_name(transport)}, {"reason", reason});
  return Selection{transport, std::move(reason)};
}

}  // namespace

ProbeOutcome classify_ping(const PingResult& ping) {
  using Kind = ProbeOutcome::Kind;
  if (ping) {
    if (ping->empty()) return {Kind::Tunnel, "probe reply carried an empty body"};
    return {Kind::Native, ""};
  }
  auto text = fmt::format("{}: {}", status_code_name(ping.error().code), ping.error().message);
  if (is_unreachable(ping.error().code, ping.error().message)) return {Kind::Unreachable, text};
  return {Kind::Tunnel, text};
}

ProbeOutcome no_reply_within(std::chrono::nanoseconds limit) {
  return {ProbeOutcome::Kind::Unreachable,
          fmt::format("no reply within {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
}

boost::asio::awaitable<std::optional<Selection>> select_transport(const ServerTarget& target,
                                                                  Backoff& backoff,
                                                                  const SelectionSteps& steps) {
  if (target.names_tunnel) {
    co_return selected(backoff, Transport::WebSocketTunnel, "named by --server");
  }
  for (;;) {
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
             {"error", outcome.text}, {"retrying_in", format_retry_delay(delay)});
    if (!co_await steps.wait(delay)) co_return std::nullopt;
  }
}

}  // namespace qel::agent
