// One loopback port in front of the test servers, as the real server offers one URL for
// everything: each connection is routed by its first line to the gRPC server (the HTTP/2
// preface), the WebSocket tunnel relay (a GET of the tunnel path), the registry (a request
// whose target begins with "/v2/", when a registry is routed) or the HTTP server (anything
// else, such as enrollment), and its bytes are then copied both ways unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace qel::test {

class ServerFront {
 public:
  struct Routes {
    std::uint16_t grpc = 0;
    std::uint16_t websocket = 0;
    std::uint16_t http = 0;
    std::uint16_t registry = 0;  // 0: registry requests go to `http` like the rest
  };

  // Listens on 127.0.0.1:`port` (0: the kernel chooses) at once; connections wait in the
  // backlog until start. A fixed port is taken first, before the backends take ports of their
  // own, so that none of them can be given it.
  explicit ServerFront(std::uint16_t port = 0);
  // A server slow to start: on connections accepted within `window` of start(), the
  // backend's bytes (for a gRPC server, its HTTP/2 SETTINGS first) are held back until `delay`
  // after the accept.
  struct SlowStart {
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds window{0};
  };

  // Starts accepting and routing; call once.
  void start(Routes routes);
  void start(Routes routes, SlowStart slow_start);
  // Closes the listener and every routed connection.
  ~ServerFront();
  ServerFront(const ServerFront&) = delete;
  ServerFront& operator=(const ServerFront&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::test
