#include "tests/support/local_server.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "proto/agent.pb.h"
#include "tests/support/server_front.h"
#include "tests/support/ws_server.h"

namespace qel::test {

LocalServer::LocalServer(LocalServerOptions options)
    : options_(std::move(options)), front_(std::make_unique<ServerFront>(options_.port)) {
  http_.set_default({.status = 200,
                     .headers = {{"content-type", "application/json"}},
                     .body = fmt::format(R"({{"node_id":"{}","heartbeat_interval_secs":{}}})",
                                         options_.node_id, options_.heartbeat_secs)});
  grpc_.on("Ping", [](const ReceivedCall&) {
    agent::v1::PingResponse pong;
    pong.set_pong("pong");
    return Reply::ok(pong);
  });
  struct Sessions {
    std::mutex mutex;
    std::set<std::string> open;
  };
  auto sessions = std::make_shared<Sessions>();
  grpc_.on("Connect", [this, sessions](const ReceivedCall&) {
    agent::v1::ConnectResponse r;
    {
      std::lock_guard lock(sessions->mutex);
      r.set_session(fmt::format("session-{}", sessions->open.size() + 1));
      sessions->open.insert(r.session());
    }
    r.set_summary_json(fmt::format(
        R"({{"version":1,"pool":"local","node_name":"{}","apps":[]}})", options_.node_id));
    r.set_heartbeat_interval_secs(options_.heartbeat_secs);
    return Reply::ok(r);
  });
  // Sessions live in this server's memory: a restarted server knows none of the old ones.
  grpc_.on("Heartbeat", [sessions](const ReceivedCall& call) {
    const auto session = call.request_as<agent::v1::HeartbeatRequest>().session();
    std::lock_guard lock(sessions->mutex);
    if (!sessions->open.contains(session)) {
      return Reply::status(9 /* FAILED_PRECONDITION */, "unknown session");
    }
    return Reply::ok(agent::v1::HeartbeatResponse());
  });
  WsServerOptions relay;
  relay.relay_port = grpc_.port();
  relay_ = std::make_unique<WsServer>(std::move(relay));
  front_->start(
      ServerFront::Routes{.grpc = grpc_.port(), .websocket = relay_->port(), .http = http_.port()});
}

// The front goes first: the agent sees the whole server go away at once.
LocalServer::~LocalServer() { front_.reset(); }

std::uint16_t LocalServer::port() const { return front_->port(); }

std::string LocalServer::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::string LocalServer::tunnel_url() const { return fmt::format("ws://127.0.0.1:{}", port()); }

std::size_t LocalServer::enrollments() const {
  std::size_t n = 0;
  for (const auto& r : http_.requests()) n += r.target == "/api/agent/connect" ? 1 : 0;
  return n;
}

}  // namespace qel::test
