// A loopback WebSocket server for tests of the tunnel: it scripts what a connection sends, or
// relays the bytes of each connection to a TCP port (the tunnel's server side), over plain TCP
// or TLS with a test certificate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_ca.h"

namespace qel::test {

// One accepted WebSocket connection, as a script sees it.
class WsPeer {
 public:
  struct Message {
    bool binary = true;
    std::string payload;
  };
  virtual ~WsPeer() = default;
  virtual boost::asio::awaitable<void> send_binary(std::string payload) = 0;
  virtual boost::asio::awaitable<void> send_text(std::string payload) = 0;
  virtual boost::asio::awaitable<void> send_ping() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  // The next data message; nullopt once the client closed or the connection ended.
  virtual boost::asio::awaitable<std::optional<Message>> read() = 0;
  // Whether a Close from the client carried no payload (valid after read() gave nullopt).
  virtual bool close_was_empty() const = 0;
};

struct WsServerOptions {
  // TLS with this identity; plain TCP when empty.
  std::optional<TlsIdentity> tls;
  // Answer the handshake with this HTTP status instead of 101.
  std::optional<unsigned> refuse_status;
  // Relay each connection's bytes to 127.0.0.1:relay_port (binary messages both ways).
  std::optional<std::uint16_t> relay_port;
  // Otherwise run this for each connection.
  std::function<boost::asio::awaitable<void>(WsPeer&)> script;
};

// The handshake request as received, for assertions on its fields.
struct WsHandshake {
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
};

class WsServer {
 public:
  explicit WsServer(WsServerOptions options);
  ~WsServer();

  std::uint16_t port() const;
  // Handshakes received so far (refused ones included).
  std::vector<WsHandshake> handshakes() const;
  // Waits (at most 10 s) until this many connections have ended on the server side; false
  // when they did not.
  bool wait_for_finished(std::size_t connections);
  // Ends every open relayed connection abruptly (no Close message).
  void drop_connections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};


}  // namespace qel::test
