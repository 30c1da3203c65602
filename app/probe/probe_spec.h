// What the probe task of one endpoint checks, how often and within what limit: the plan made
// from an app's configuration document before its probes start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/model/app_config.h"
#include "app/model/endpoint.h"
#include "app/model/phases.h"

namespace qel::app {

// A TCP connect to every target.
struct TcpProbe {
  std::uint16_t port = 0;
  friend bool operator==(const TcpProbe&, const TcpProbe&) = default;
};

// A GET of `path` on every target; HTTPS when `tls` is set.
struct HttpProbe {
  std::uint16_t port = 0;
  std::string path;
  bool tls = false;
  friend bool operator==(const HttpProbe&, const HttpProbe&) = default;
};

// One process; exit code 0 passes.
struct CommandProbe {
  CommandValue command;
  friend bool operator==(const CommandProbe&, const CommandProbe&) = default;
};

// Nothing is checked: the endpoint is announced ready once.
struct NoProbe {
  friend bool operator==(const NoProbe&, const NoProbe&) = default;
};

using ProbeKind = std::variant<TcpProbe, HttpProbe, CommandProbe, NoProbe>;

inline constexpr std::chrono::milliseconds kDefaultProbeInterval = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kDefaultProbeTimeout = std::chrono::seconds(5);

struct ProbeSpec {
  std::string endpoint;               // the endpoint's name in the configuration
  std::chrono::milliseconds interval = kDefaultProbeInterval;  // pause after each check
  std::chrono::milliseconds timeout = kDefaultProbeTimeout;    // limit of one check
  ProbeKind kind = NoProbe{};

  friend bool operator==(const ProbeSpec&, const ProbeSpec&) = default;
};

// The first rule that applies: no probe settings (or `{}`) give a TCP check on the port, none
// for udp; a command wins over everything else; then an HTTP path (TLS for https); then `tcp`
// true asks for a TCP check whatever the protocol, false for none. An interval or timeout text
// that is absent, does not parse as a duration or is zero takes the default (10 s, 5 s); a
// duration too long to be waited on is cut to about 70 years.
ProbeSpec probe_spec_for_endpoint(std::string_view name, const AppEndpoint& endpoint);

// One spec per endpoint, in the order of the endpoint map (by name).
std::vector<ProbeSpec> endpoint_probe_specs(const AppConfig& config);

}  // namespace qel::app
