// One WebSocket tunnel connection as an ordered byte stream.
//
// The tunnel carries a client's plaintext HTTP/2 bytes cut into binary WebSocket messages; the
// boundaries mean nothing. Text messages are ignored, pings are answered by the WebSocket
// layer, and a Close message ends the stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "rt/result.h"

namespace qel::agent {

// Not thread-safe; one reader and one writer may run at the same time (the bridge's two
// pumps), on one strand.
class TunnelIo {
 public:
  struct Impl;
  explicit TunnelIo(std::unique_ptr<Impl> impl);
  TunnelIo(TunnelIo&&) noexcept;
  TunnelIo& operator=(TunnelIo&&) noexcept;
  // Without a shutdown, the connection is closed without a Close message.
  ~TunnelIo();

  // Fills up to buffer.size() bytes from received binary payloads; 0 at the end of the stream
  // (a Close message, the connection closed, or after a read error).
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  // Sends the buffer as one binary message (an empty one too); returns buffer.size().
  boost::asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buffer);
  // Sends one Close message without payload, once; a closed connection counts as success.
  boost::asio::awaitable<Result<void>> shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a WebSocket client connection to a "ws://" or "wss://" URL: name resolution, TCP to
// each address in turn, TLS for "wss" (the operating system's trusted roots, the URL's host as
// server name) and the standard RFC 6455 handshake with no extra header fields. User
// information in the URL is never sent. Errors name the step that failed.
boost::asio::awaitable<Result<TunnelIo>> connect_tunnel(std::string url);

}  // namespace qel::agent
