// The local end of the WebSocket tunnel for the gRPC channel.
//
// The gRPC library cannot be handed a byte stream of our own, so the tunnel channel connects to
// a Unix-domain socket in a private directory (mode 0700) and the bridge carries each connection
// accepted there over a new WebSocket tunnel connection. gRPC keeps its own lazy connect,
// reconnect and keep-alive; when the tunnel cannot be opened, the bridge closes the local
// connection before any HTTP/2 byte came back, which gRPC reports as a failed connection attempt
// (UNAVAILABLE) for the calls waiting on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <string>

#include "agent/server/wsgrpc/tunnel.h"
#include "rt/result.h"

namespace qel::agent {

class TunnelBridge {
 public:
  // Listens at once, on a thread of its own. `tunnel_url` is the "ws://" or "wss://" URL.
  static Result<std::unique_ptr<TunnelBridge>> start(std::string tunnel_url);
  // Stops accepting, drops every open connection and removes the private directory.
  ~TunnelBridge();

  // The gRPC target of the local socket ("unix:" and its path).
  const std::string& grpc_target() const;

  struct Impl;

 private:
  explicit TunnelBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Carries one local connection over one tunnel until both directions have ended: each chunk
// read from `local` becomes one binary message; received payloads are written to `local` in
// order. The end of `local`'s input sends a Close; the end of the tunnel's stream shuts down
// `local`'s sending side. A failure on either side ends both.
boost::asio::awaitable<void> pump_tunnel(boost::asio::local::stream_protocol::socket& local,
                                         TunnelIo& tunnel);

}  // namespace qel::agent
