// The gRPC channel to the server, over either transport.
#pragma once

#include <memory>
#include <string_view>

#include "agent/server/transport/server_url.h"
#include "rt/result.h"

namespace grpc {
class Channel;
}

namespace qel::agent {

enum class Transport { NativeGrpc, WebSocketTunnel };

// "native-grpc" or "websocket-tunnel".
std::string_view transport_name(Transport transport);

// Builds an independent, lazily connecting channel: no connection is opened until the first
// call, and a lost connection is re-established by a later call. Keep-alive pings every 30 s,
// also without calls, with a 10 s timeout.
//  - native: HTTP/2 to the authority, over TLS for "https" (the operating system's trusted
//    roots, the authority's host as server name, ALPN "h2" required);
//  - tunnel: plaintext HTTP/2 carried over the WebSocket tunnel of `target.tunnel_url` through
//    a private local bridge, which lives as long as any copy of the returned pointer.
// The HTTP/2 authority of every request is the URL's authority without user information.
// Errors: an unusable authority, no trusted root certificate, a bridge that cannot listen.
Result<std::shared_ptr<grpc::Channel>> build_channel(const ServerTarget& target,
                                                     Transport transport);

}  // namespace qel::agent
