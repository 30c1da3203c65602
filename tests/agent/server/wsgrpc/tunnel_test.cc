/*
 * Drives the client end of a WebSocket tunnel against a local server: opening it by URL, reading
 * and writing it directly, and pumping it to and from a local socket pair. The server's side of a
 * connection is a coroutine script, a relay or a plain refusal, chosen through its options. The
 * client's side is a coroutine that run() drives to its end on the test's own io_context, which
 * blocks the test thread meanwhile. What a recording script received goes into a Received, which
 * the tests read after wait_for_finished().
 */
#include "agent/server/wsgrpc/tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <fstream>

#include "agent/server/wsgrpc/bridge.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_server.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test::WsPeer;
using test::WsServer;
using test::WsServerOptions;

// The script may refer to locals of the test, so those have to be declared before the server and
// thus outlive it.
WsServerOptions scripted(std::function<asio::awaitable<void>(WsPeer&)> script) {
  WsServerOptions options;
  options.script = std::move(script);
  return options;
}

WsServerOptions relaying(std::uint16_t port) {
  WsServerOptions options;
  options.relay_port = port;
  return options;
}

WsServerOptions refusing(unsigned status) {
  WsServerOptions options;
  options.refuse_status = status;
  return options;
}

// Runs the coroutine to its end and hands back its value. The wrapper refers to body and out in
// this frame, which is sound because io.run() returns only when the coroutine is done.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> body) {
  // An optional, so that T needs no default constructor.
  std::optional<T> out;
  auto future = asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(body)); },
      asio::use_future);
  // An io_context that ran out of work stays stopped, and run() would return at once.
  // SecureTunnelTrustsOnlyTheSystemRoots uses one context twice and depends on this restart.
  io.restart();
  io.run();
  // Rethrows what the body threw, before the line below reads an out that would then be empty.
  future.get();
  return std::move(*out);
}

// Callers pass the result of a lambda called in place. The closure, which the coroutine still
// refers to, lives until the end of the full expression, so until this function has returned.
void run(asio::io_context& io, asio::awaitable<void> body) {
  auto future = asio::co_spawn(io, std::move(body), asio::use_future);
  io.restart();
  io.run();
  future.get();
}

std::string url_of(const WsServer& server, std::string_view scheme = "ws",
                   std::string_view host = "127.0.0.1") {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(server.port()) +
         "/api/agent/grpc-ws";
}

// Records what a script receives, for assertions after the connection ended.
struct Received {
  std::vector<WsPeer::Message> messages;
  // Stays false unless the reading loop ran to its end and the close carried nothing.
  bool closed_empty = false;
};

// The loop ends when read() yields no message. The kind of close is asked for after that, when
// there has been one.
asio::awaitable<void> record_until_close(WsPeer& peer, Received& out) {
  while (auto m = co_await peer.read()) out.messages.push_back(std::move(*m));
  out.closed_empty = peer.close_was_empty();
}

// Binary payloads are joined without their boundaries: "abc", "" and "defgh" give the 8 bytes
// "abcdefgh". An empty message must not pass for the end of the stream, or the result would stop
// at "abc".
TEST(TunnelPump, ByteStreamFromMessagesSkipsEmptyAndText) {
  WsServer server(scripted([](WsPeer& peer) -> asio::awaitable<void> {
    co_await peer.send_binary("abc");
    co_await peer.send_binary("");
    co_await peer.send_text("not part of the stream");
    co_await peer.send_ping();
    co_await peer.send_binary("defgh");
    co_await peer.close();
  }));
  asio::io_context io;
  auto received = run(io, [&]() -> asio::awaitable<std::string> {
    auto tunnel = co_await connect_tunnel(url_of(server));
    EXPECT_TRUE(tunnel) << tunnel.error().message();
    // The pump works on agent_side; the test reads at grpc_side what comes out of it.
    asio::local::stream_protocol::socket agent_side(io), grpc_side(io);
    asio::local::connect_pair(agent_side, grpc_side);
    std::string out;
    auto reader = [&]() -> asio::awaitable<void> {
      // With a growing buffer and no size limit this read completes only with an error. The
      // expected one is end of file, taken as a value here instead of an exception.
      auto [ec, n] = co_await asio::async_read(grpc_side, asio::dynamic_buffer(out),
                                               asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::eof);
      // Closing this end lets a pump that still reads agent_side see its end too.
      grpc_side.close();
    };
    // Both run at the same time, and the wait ends when both are done.
    co_await (pump_tunnel(agent_side, *tunnel) && reader());
    co_return out;
  }());
  EXPECT_EQ(received, "abcdefgh");
}

// The text and the half-close are in place before the pump starts, so its first read finds all 5
// bytes together and they make one message.
TEST(TunnelPump, LocalEndSendsOneMessagePerChunkThenClose) {
  Received got;
  WsServer server(scripted([&](WsPeer& peer) { return record_until_close(peer, got); }));
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto tunnel = co_await connect_tunnel(url_of(server));
    EXPECT_TRUE(tunnel) << tunnel.error().message();
    asio::local::stream_protocol::socket agent_side(io), grpc_side(io);
    asio::local::connect_pair(agent_side, grpc_side);
    co_await asio::async_write(grpc_side, asio::buffer(std::string("hello")), asio::use_awaitable);
    // Ends the sending direction alone: agent_side reads "hello" and then end of file, while the
    // other direction stays open.
    grpc_side.shutdown(asio::socket_base::shutdown_send);
    co_await pump_tunnel(agent_side, *tunnel);
  }());
  // The script writes to got while it runs, so got is read after it has finished.
  ASSERT_TRUE(server.wait_for_finished(1));
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_TRUE(got.messages[0].binary);
  EXPECT_EQ(got.messages[0].payload, "hello");
  EXPECT_TRUE(got.closed_empty);
}

// One message of 10 bytes read through a 4-byte buffer comes as 4, 4 and 2. What does not fit has
// to be kept for the next read.
TEST(TunnelIo, ReadsInCallerSizedPieces) {
  WsServer server(scripted([](WsPeer& peer) -> asio::awaitable<void> {
    co_await peer.send_binary("0123456789");
    co_await peer.read();  // keep the connection open until the client closes
  }));
  asio::io_context io;
  auto sizes = run(io, [&]() -> asio::awaitable<std::vector<std::size_t>> {
    auto tunnel = co_await connect_tunnel(url_of(server));
    EXPECT_TRUE(tunnel) << tunnel.error().message();
    std::vector<std::size_t> out;
    std::array<std::uint8_t, 4> buffer{};
    // Exactly three reads: a fourth would wait, since the server sends nothing more and stays
    // connected.
    for (int i = 0; i < 3; ++i) out.push_back((co_await tunnel->read_some(buffer)).value());
    co_await tunnel->shutdown();
    co_return out;
  }());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
}

// Message boundaries follow the write calls: 16384 bytes stay one message, and an empty write
// still sends a message of its own, so the server counts two.
TEST(TunnelIo, EachWriteIsOneBinaryMessageAndShutdownClosesOnce) {
  Received got;
  WsServer server(scripted([&](WsPeer& peer) { return record_until_close(peer, got); }));
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto tunnel = co_await connect_tunnel(url_of(server));
    EXPECT_TRUE(tunnel) << tunnel.error().message();
    std::vector<std::uint8_t> big(16384, 7);
    EXPECT_EQ(co_await tunnel->write(big), Result<std::size_t>(16384));
    EXPECT_EQ(co_await tunnel->write(std::span<const std::uint8_t>()), Result<std::size_t>(0));
    EXPECT_TRUE(co_await tunnel->shutdown());
    // Shutting down again is a success, not an error.
    EXPECT_TRUE(co_await tunnel->shutdown());
    std::array<std::uint8_t, 4> buffer{};
    // After its own shutdown the tunnel reads as ended, with 0 bytes, and not as failed.
    auto after = co_await tunnel->read_some(buffer);
    EXPECT_EQ(after, Result<std::size_t>(0)) << (after ? "" : after.error().message());
  }());
  ASSERT_TRUE(server.wait_for_finished(1));
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.messages[0].payload.size(), 16384u);
  EXPECT_TRUE(got.messages[1].binary);
  EXPECT_EQ(got.messages[1].payload, "");
  EXPECT_TRUE(got.closed_empty);
}

TEST(TunnelIo, ReadAfterConnectionLossReportsEnd) {
  WsServer server(relaying(1));  // relay target refused: the server drops at once
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto tunnel = co_await connect_tunnel(url_of(server));
    EXPECT_TRUE(tunnel) << tunnel.error().message();
    std::array<std::uint8_t, 4> buffer{};
    auto first = co_await tunnel->read_some(buffer);
    // The first read may report the lost connection as an error or as the end; both are accepted.
    // From the second on it has to be the end.
    if (first) {
      EXPECT_EQ(*first, 0u);
    }
    EXPECT_EQ(co_await tunnel->read_some(buffer), Result<std::size_t>(0));
  }());
}

// The user information in the URL must show up neither in the Host field nor as a field of its
// own, which would make the count six.
TEST(ConnectTunnel, HandshakeCarriesOnlyStandardFields) {
  WsServer server(scripted([](WsPeer& peer) -> asio::awaitable<void> { co_await peer.read(); }));
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto tunnel = co_await connect_tunnel(url_of(server, "ws", "user:secret@127.0.0.1"));
    EXPECT_TRUE(tunnel) << tunnel.error().message();
    co_await tunnel->shutdown();
  }());
  auto handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/api/agent/grpc-ws");
  std::map<std::string, std::string> fields(handshakes[0].fields.begin(), handshakes[0].fields.end());
  EXPECT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields["Host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(fields["Connection"], "Upgrade");
  EXPECT_EQ(fields["Upgrade"], "websocket");
  EXPECT_EQ(fields["Sec-WebSocket-Version"], "13");
  // The key is 16 bytes in base64: six groups of four characters, 24 in all.
  EXPECT_EQ(fields["Sec-WebSocket-Key"].size(), 24u);
}

// Even 200 is a refusal, because a WebSocket handshake succeeds with 101. The error text has to
// name the status received.
TEST(ConnectTunnel, RefusedHandshakeFails) {
  for (unsigned status : {200u, 404u}) {
    SCOPED_TRACE(status);
    WsServer server(refusing(status));
    asio::io_context io;
    auto result = run(io, connect_tunnel(url_of(server)));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find(std::to_string(status)), std::string::npos)
        << result.error().message();
  }
}

// OpenSSL takes its default root certificates from the file that SSL_CERT_FILE names. The same
// server is refused with an empty bundle and accepted once the bundle holds its issuer.
TEST(ConnectTunnel, SecureTunnelTrustsOnlyTheSystemRoots) {
  test::TempDir dir;
  test::TestCa ca;
  auto ca_file = dir / "ca.pem";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before a client reads it.
  std::ofstream(ca_file) << ca.cert_pem();
  auto options = scripted([](WsPeer& peer) -> asio::awaitable<void> {
    co_await peer.send_binary("ok");
    co_await peer.read();
  });
  options.tls = ca.issue();
  WsServer server(std::move(options));
  asio::io_context io;
  // Not trusted: the system bundle does not hold the test certificate.
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  EXPECT_FALSE(run(io, connect_tunnel(url_of(server, "wss", "localhost"))));
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  auto got = run(io, [&]() -> asio::awaitable<std::string> {
    auto tunnel = co_await connect_tunnel(url_of(server, "wss", "localhost"));
    EXPECT_TRUE(tunnel) << tunnel.error().message();
    std::array<std::uint8_t, 8> buffer{};
    auto n = co_await tunnel->read_some(buffer);
    co_await tunnel->shutdown();
    // A failed read gives an empty string, which the comparison with "ok" then reports.
    co_return std::string(buffer.begin(), buffer.begin() + n.value_or(0));
  }());
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(got, "ok");
}

// Covers both steps before the handshake: a port where nothing listens, and a name under .invalid,
// a domain reserved so that it never resolves.
TEST(ConnectTunnel, UnreachableServerFails) {
  asio::io_context io;
  auto refused = run(io, connect_tunnel("ws://127.0.0.1:1/api/agent/grpc-ws"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("connect 127.0.0.1:1"), std::string::npos);
  EXPECT_FALSE(run(io, connect_tunnel("ws://no-such-host.invalid/api/agent/grpc-ws")));
}

}  // namespace
}  // namespace qel::agent
