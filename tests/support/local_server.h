// The server side of the agent on one loopback URL, as the agent meets it in production:
// enrollment over HTTP, the AgentService over native gRPC, and the same service through the
// WebSocket tunnel. By default it enrolls every node as `node_id`, opens sessions that beat
// every `heartbeat_secs`, refuses heartbeats of sessions it did not open (as a restarted
// server does) and answers Ping; tests script the rest through grpc() and http(). Each
// Connect carries the summary last set (set_summary), and each heartbeat asks for its version,
// so an agent reconnects for a summary whose version changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/agent_server.h"
#include "tests/support/http_server.h"

namespace qel::test {

class ServerFront;
class WsServer;

struct LocalServerOptions {
  std::string node_id = "node-1";
  std::uint64_t heartbeat_secs = 1;
  // The front's port; 0 lets the kernel choose (a restarted server passes the old one).
  std::uint16_t port = 0;
  // A registry (such as DockerRegistry) on this loopback port, reached through the front like
  // the real server's: connections opening with a "/v2/" request go to it. 0: none.
  std::uint16_t registry_port = 0;
};

class LocalServer {
 public:
  explicit LocalServer(LocalServerOptions options = {});
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" and "ws://127.0.0.1:<port>".
  std::string url() const;
  std::string tunnel_url() const;

  AgentTestServer& grpc() { return grpc_; }
  HttpServer& http() { return http_; }
  // Enrollment requests received so far.
  std::size_t enrollments() const;
  // The summary JSON of the next Connect replies; its "version" (0 when it has none) is the
  // heartbeats' request_version from now on. Until set: a summary of version 1 without apps,
  // and heartbeats that ask for no version.
  void set_summary(std::string summary_json);

 private:
  LocalServerOptions options_;
  // First, so that a fixed port is held before the backends take ephemeral ones.
  std::unique_ptr<ServerFront> front_;
  AgentTestServer grpc_;
  HttpServer http_;
  std::unique_ptr<WsServer> relay_;
  struct Summary;
  std::shared_ptr<Summary> summary_;
};

}  // namespace qel::test
