// The tunnel channel's connection life: reconnects through a new WebSocket after a loss, and
// what the calls see when no WebSocket can be opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/server/client.h"
#include "agent/server/transport/channel.h"
#include "proto/agent.pb.h"
#include "tests/support/agent_server.h"
#include "tests/support/io_thread.h"
#include "tests/support/ws_server.h"

namespace qel::agent {
namespace {

std::shared_ptr<grpc::Channel> tunnel_channel(const std::string& url) {
  auto target = parse_server_url(url);
  EXPECT_TRUE(target) << target.error().message();
  auto channel = build_channel(*target, Transport::WebSocketTunnel);
  EXPECT_TRUE(channel) << channel.error().message();
  return *channel;
}

std::string ws_url(const test::WsServer& server) {
  return "ws://127.0.0.1:" + std::to_string(server.port());
}

TEST(TunnelChannel, ReconnectsThroughANewWebSocketAfterTheRelayDropped) {
  test::AgentTestServer server;
  v1::PingResponse pong;
  pong.set_pong("pong");
  server.on("Ping", [&](const test::ReceivedCall&) { return test::Reply::ok(pong); });
  test::WsServerOptions options;
  options.relay_port = server.port();
  test::WsServer relay(std::move(options));
  AgentServiceClient client(tunnel_channel(ws_url(relay)));
  test::IoThread io;

  auto first = io.run(client.ping({}));
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_EQ(first->pong(), "pong");
  EXPECT_EQ(relay.handshakes().size(), 1u);

  relay.drop_connections();
  ASSERT_TRUE(relay.wait_for_finished(1));
  // A call that raced the news of the loss fails (calls in flight are not retried); the first
  // call after it opens a new tunnel connection.
  CallResult<v1::PingResponse> again = std::unexpected(CallStatus{});
  for (int attempt = 0; attempt < 5 && !again; ++attempt) again = io.run(client.ping({}));
  ASSERT_TRUE(again) << describe(again.error());
  EXPECT_EQ(again->pong(), "pong");
  EXPECT_EQ(relay.handshakes().size(), 2u);
}

// gRPC sees the bridge close the local connection before any HTTP/2 byte came back: the call
// fails with UNAVAILABLE naming the bridge's socket, "Broken pipe" when the close came before
// gRPC wrote its preface, "Socket closed" when after.
TEST(TunnelChannel, FailedWebSocketConnectFailsTheCallWithUnavailable) {
  test::WsServerOptions refusing;
  refusing.refuse_status = 404;
  test::WsServer no_tunnel(std::move(refusing));
  test::IoThread io;
  for (const std::string& url : {std::string("ws://127.0.0.1:1"), ws_url(no_tunnel)}) {
    SCOPED_TRACE(url);
    AgentServiceClient client(tunnel_channel(url));
    auto r = io.run(client.ping({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, StatusCode::Unavailable);
    EXPECT_THAT(r.error().message,
                ::testing::MatchesRegex("failed to connect to all addresses; last error: "
                                        "UNAVAILABLE: unix:/.*/qel-tunnel-[^/]+/grpc\\.sock: "
                                        "(Socket closed|Broken pipe)"));
  }
}

}  // namespace
}  // namespace qel::agent
