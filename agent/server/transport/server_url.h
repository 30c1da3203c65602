// The --server URL: which transports it allows and where they connect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/result.h"

namespace qel::agent {

struct ServerTarget {
  // As written, user information included; never empty.
  std::string authority;
  // "ws[s]://" + authority + "/api/agent/grpc-ws".
  std::string tunnel_url;
  bool use_tls = false;       // "https" and "wss"
  bool names_tunnel = false;  // "ws" and "wss"
};

// Accepts "http", "https", "ws" and "wss" URLs with an authority; path, query and fragment are
// dropped. Errors: "unsupported scheme <scheme>", "missing authority", or the parser's own text.
Result<ServerTarget> parse_server_url(std::string_view url);

// The parts of an authority that a connection needs.
struct HostPort {
  std::string host;             // brackets of an IPv6 literal removed
  std::string host_field;       // host and ":" port as written, without user information
  std::uint16_t port = 0;       // the written port, else `default_port`
};
Result<HostPort> split_authority(std::string_view authority, std::uint16_t default_port);

// The URL with the password of its user information replaced by "***", for logs and error
// texts; any other text is returned unchanged. Works on texts that do not parse as well.
std::string redact_url(std::string_view url);

}  // namespace qel::agent
