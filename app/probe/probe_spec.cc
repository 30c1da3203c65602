/*
 * Plans the probes of an app from its configuration: what each endpoint's probe does, how often,
 * and how long it may take. Nothing here reports an error; a duration that cannot be used is
 * replaced by its default or cut to the longest wait.
 */
#include "app/probe/probe_spec.h"

#include "app/model/duration.h"

namespace qel::app {
namespace {

// Far beyond any useful pause, and far enough below what a steady-clock time point holds in
// nanoseconds that adding it to the current time cannot overflow.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 70);

// Zero counts as unset, since a zero interval would check without pause and a zero timeout would
// leave no time for a check.
std::chrono::milliseconds duration_or(const std::optional<std::string>& text,
                                      std::chrono::milliseconds fallback) {
  if (!text) return fallback;
  auto parsed = parse_duration(*text);
  if (!parsed || parsed->count() == 0) return fallback;
  const auto longest_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kLongestWait).count());
  // Compared in seconds, before converting, so that neither the signed cast nor the scaling to
  // milliseconds can overflow. The limit is 613200 hours, or 2207520000 s; a count of 30 passes
  // and becomes 30000 ms.
  if (parsed->count() >= longest_seconds) return kLongestWait;
  return std::chrono::seconds(static_cast<std::int64_t>(parsed->count()));
}

ProbeKind default_kind(const AppEndpoint& endpoint) {
  if (endpoint.protocol == EndpointProtocol::udp) return NoProbe{};
  return TcpProbe{endpoint.port};
}

ProbeKind probe_kind(const AppEndpoint& endpoint) {
  if (!endpoint.probe) return default_kind(endpoint);
  const EndpointProbe& probe = *endpoint.probe;
  if (probe.command) return CommandProbe{*probe.command};
  if (probe.http) {
    return HttpProbe{endpoint.port, *probe.http, endpoint.protocol == EndpointProtocol::https};
  }
  // `tcp` has three states, and unset is not false: an https endpoint whose probe settings hold
  // only an interval still gets a plain TCP check here, not a GET.
  if (!probe.tcp) return default_kind(endpoint);
  if (*probe.tcp) return TcpProbe{endpoint.port};
  return NoProbe{};
}

}  // namespace

ProbeSpec probe_spec_for_endpoint(std::string_view name, const AppEndpoint& endpoint) {
  ProbeSpec spec;
  spec.endpoint = std::string(name);
  spec.kind = probe_kind(endpoint);
  // Without probe settings the spec keeps the defaults of its own fields.
  if (endpoint.probe) {
    spec.interval = duration_or(endpoint.probe->interval, kDefaultProbeInterval);
    spec.timeout = duration_or(endpoint.probe->timeout, kDefaultProbeTimeout);
  }
  return spec;
}

std::vector<ProbeSpec> endpoint_probe_specs(const AppConfig& config) {
  std::vector<ProbeSpec> specs;
  specs.reserve(config.endpoints.size());
  for (const auto& [name, endpoint] : config.endpoints) {
    specs.push_back(probe_spec_for_endpoint(name, endpoint));
  }
  return specs;
}

}  // namespace qel::app
