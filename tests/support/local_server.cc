/*
 * Builds one fake server out of several: a front that owns the public port and passes connections
 * on to a gRPC backend, an HTTP backend, a WebSocket relay and, if configured, a registry. The
 * relay is pointed at the gRPC port, so tunnelled calls reach the same handlers as native ones.
 * Connect and Heartbeat share a set of open sessions and the current summary, each under its own
 * mutex.
 */
#include "tests/support/local_server.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include "proto/agent.pb.h"
#include "tests/support/server_front.h"
#include "tests/support/ws_server.h"

namespace qel::test {

// Held by shared_ptr, with a copy in the handlers: summary_ is declared after grpc_ and so
// destroyed before it. The mutex keeps `json` and `version` a matching pair.
struct LocalServer::Summary {
  std::mutex mutex;
  std::string json;
  std::uint64_t version = 0;  // of `json`; 0: no request_version in heartbeats
};

LocalServer::LocalServer(LocalServerOptions options)
    : options_(std::move(options)),
      front_(std::make_unique<ServerFront>(options_.port)),
      summary_(std::make_shared<Summary>()) {
  // The heartbeats ask for no version until a summary is set, as before summaries existed.
  summary_->json =
      fmt::format(R"({{"version":1,"pool":"local","node_name":"{}","apps":[]}})", options_.node_id);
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
  grpc_.on("Connect", [this, sessions, summary = summary_](const ReceivedCall&) {
    agent::v1::ConnectResponse r;
    {
      std::lock_guard lock(sessions->mutex);
      // Sessions are never removed from the set, so size + 1 cannot repeat: the first Connect gets
      // "session-1", the second "session-2". Naming and inserting share one lock, or two
      // concurrent Connects could get the same name.
      r.set_session(fmt::format("session-{}", sessions->open.size() + 1));
      sessions->open.insert(r.session());
    }
    {
      std::lock_guard lock(summary->mutex);
      r.set_summary_json(summary->json);
    }
    r.set_heartbeat_interval_secs(options_.heartbeat_secs);
    return Reply::ok(r);
  });
  // Sessions live in this server's memory: a restarted server knows none of the old ones.
  grpc_.on("Heartbeat", [sessions, summary = summary_](const ReceivedCall& call) {
    const auto session = call.request_as<agent::v1::HeartbeatRequest>().session();
    {
      std::lock_guard lock(sessions->mutex);
      if (!sessions->open.contains(session)) {
        return Reply::status(9 /* FAILED_PRECONDITION */, "unknown session");
      }
    }
    agent::v1::HeartbeatResponse r;
    std::lock_guard lock(summary->mutex);
    r.set_request_version(summary->version);
    return Reply::ok(r);
  });
  WsServerOptions relay;
  relay.relay_port = grpc_.port();
  relay_ = std::make_unique<WsServer>(std::move(relay));
  // Started last, because the routes need the ports of backends that already exist.
  front_->start(ServerFront::Routes{.grpc = grpc_.port(),
                                    .websocket = relay_->port(),
                                    .http = http_.port(),
                                    .registry = options_.registry_port});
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

void LocalServer::set_summary(std::string summary_json) {
  // With exceptions off, malformed text yields a discarded value that is not an object, so it is
  // still stored as the summary, with version 0. The same goes for a version such as -1 or "2",
  // which is not an unsigned number.
  const auto document = nlohmann::json::parse(summary_json, nullptr, false);
  std::uint64_t version = 0;
  if (document.is_object() && document.contains("version") &&
      document["version"].is_number_unsigned()) {
    version = document["version"].get<std::uint64_t>();
  }
  // Parsing is done before the lock; both fields then change under it together.
  std::lock_guard lock(summary_->mutex);
  summary_->json = std::move(summary_json);
  summary_->version = version;
}

}  // namespace qel::test
