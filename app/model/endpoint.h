// The network endpoints an app declares ("endpoints" of its configuration document): port,
// protocol, readiness probe settings and serve mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/model/phases.h"

namespace qel::json {
class Reader;
}

namespace qel::app {

enum class EndpointProtocol { tcp, udp, http, https };

// Carried with the endpoint; the probe runner does not read it.
enum class ServeMode { primary, spread };

// How readiness is checked: a command first, else an HTTP request, else a TCP connection
// unless `tcp` is false. The interval and timeout stay the texts written (duration form);
// only the probe plan reads them.
struct EndpointProbe {
  std::optional<bool> tcp{};
  std::optional<std::string> http{};  // request path, sent as given
  std::optional<CommandValue> command{};
  std::optional<std::string> interval{};
  std::optional<std::string> timeout{};

  friend bool operator==(const EndpointProbe&, const EndpointProbe&) = default;
};

struct AppEndpoint {
  std::uint16_t port = 0;  // 0 is accepted here
  EndpointProtocol protocol = EndpointProtocol::tcp;
  std::optional<EndpointProbe> probe{};
  ServeMode serve = ServeMode::primary;

  friend bool operator==(const AppEndpoint&, const AppEndpoint&) = default;
};

// Decoding at the reader's position (rt/json/record.h). "port" is required; null is no probe,
// but not a protocol or serve mode ("expected value").
bool json_decode(json::Reader& r, EndpointProtocol& out);
bool json_decode(json::Reader& r, ServeMode& out);
bool json_decode(json::Reader& r, EndpointProbe& out);
bool json_decode(json::Reader& r, AppEndpoint& out);

}  // namespace qel::app
