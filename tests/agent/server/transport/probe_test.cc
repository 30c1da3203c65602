// The transport probe and the selection against real peers on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "agent/server/transport/select.h"
#include "proto/agent.pb.h"
#include "rt/cancel.h"
#include "tests/support/agent_server.h"
#include "tests/support/http2_status_server.h"
#include "tests/support/http_server.h"
#include "tests/support/io_thread.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qel::agent {

// Readable failures.
void PrintTo(const ProbeOutcome& outcome, std::ostream* os) {
  constexpr const char* kinds[] = {"Native", "Tunnel", "Unreachable"};
  *os << kinds[static_cast<int>(outcome.kind)] << " \"" << outcome.text << "\"";
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ProbeOutcome::Kind;

const std::string kMapped = "grpc-status header missing, mapped from HTTP status code ";

// A peer kept alive for one case, and the URL that reaches it.
struct Peer {
  std::shared_ptr<void> holder;
  std::string url;
};

Peer agent_server(std::function<void(test::AgentTestServer&)> script) {
  auto server = std::make_shared<test::AgentTestServer>();
  script(*server);
  return {server, "http://" + server->address()};
}

test::Reply pong(std::string text) {
  v1::PingResponse reply;
  reply.set_pong(std::move(text));
  return test::Reply::ok(reply);
}

Peer http2_status(int status) {
  auto server = std::make_shared<test::Http2StatusServer>(status);
  return {server, "http://" + server->address()};
}

// Accepts TCP connections (in the kernel's backlog) and never answers.
Peer silent() {
  struct Silent {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  };
  auto peer = std::make_shared<Silent>();
  return {peer, "http://127.0.0.1:" + std::to_string(peer->acceptor.local_endpoint().port())};
}

ProbeOutcome probe(const std::string& url, std::chrono::nanoseconds limit = kProbeLimit) {
  auto target = parse_server_url(url);
  EXPECT_TRUE(target);
  test::IoThread io;
  return io.run(probe_transport(*target, limit));
}

TEST(ProbeTransport, VerdictsOfRealPeers) {
  const struct {
    std::string name;
    std::function<Peer()> peer;
    ProbeOutcome outcome;
  } cases[] = {
      {"native server", [] { return agent_server([](auto& s) { s.reply_once("Ping", pong("pong")); }); },
       {Kind::Native, ""}},
      {"empty pong", [] { return agent_server([](auto&) {}); },
       {Kind::Tunnel, "probe reply carried an empty body"}},
      {"native refusal",
       [] {
         return agent_server(
             [](auto& s) { s.reply_once("Ping", test::Reply::status(16, "who are you")); });
       },
       {Kind::Tunnel, "Unauthenticated: who are you"}},
      {"native unavailable",
       [] {
         return agent_server([](auto& s) { s.reply_once("Ping", test::Reply::status(14, "draining")); });
       },
       {Kind::Tunnel, "Unavailable: draining"}},
      {"proxy 404", [] { return http2_status(404); },
       {Kind::Tunnel, "Unimplemented: " + kMapped + "404"}},
      {"proxy 502", [] { return http2_status(502); },
       {Kind::Unreachable, "Unavailable: " + kMapped + "502"}},
      {"proxy 503", [] { return http2_status(503); },
       {Kind::Unreachable, "Unavailable: " + kMapped + "503"}},
      {"refused port", [] { return Peer{nullptr, "http://127.0.0.1:1"}; },
       {Kind::Unreachable, "connect 127.0.0.1:1: Connection refused"}},
      {"password in the URL stays out of the text",
       [] { return Peer{nullptr, "http://user:s3cret@127.0.0.1:1"}; },
       {Kind::Unreachable, "connect 127.0.0.1:1: Connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = c.peer();
    EXPECT_EQ(probe(peer.url), c.outcome);
  }
}

// A plain HTTP/1.1 server answers the HTTP/2 preface with its own error and closes: it is
// reachable but not native gRPC.
TEST(ProbeTransport, Http1ServerSelectsTheTunnel) {
  test::HttpServer http1;
  auto outcome = probe(http1.url());
  EXPECT_EQ(outcome.kind, Kind::Tunnel) << outcome.text;
  EXPECT_TRUE(outcome.text.starts_with("Unavailable: ")) << outcome.text;
}

TEST(ProbeTransport, NoConnectionIsUnreachable) {
  // The TLS test server writes to clients that have already closed after a failed check.
  std::signal(SIGPIPE, SIG_IGN);
  test::TempDir dir;
  test::TestCa ca;
  auto ca_file = dir / "ca.pem";
  std::ofstream(ca_file) << ca.cert_pem();
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  test::HttpServer tls_http1(ca.issue());  // trusted, but offers no "h2"
  test::TestCa other;
  test::HttpServer untrusted(other.issue());
  const struct {
    std::string url;
    std::string text;
  } cases[] = {
      {"http://no-such-host.invalid", "resolve no-such-host.invalid"},
      {"https://localhost:" + std::to_string(tls_http1.port()), "server did not select h2"},
      {"https://localhost:" + std::to_string(untrusted.port()), "tls handshake with localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto outcome = probe(c.url);
    EXPECT_EQ(outcome.kind, Kind::Unreachable);
    EXPECT_NE(outcome.text.find(c.text), std::string::npos) << outcome.text;
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(ProbeTransport, SilentServerGivesNoReplyWithinTheLimit) {
  auto peer = silent();
  EXPECT_EQ(probe(peer.url, 50ms), (ProbeOutcome{Kind::Unreachable, "no reply within 0s"}));
}

// A server still warming up sends its HTTP/2 SETTINGS late: the Ping waits for them within
// its limit, and past the limit the server counts as not reachable yet, never as one that
// does not speak gRPC.
TEST(ProbeTransport, AServerSlowToStartIsWaitedForOrRetried) {
  const struct {
    const char* name;
    std::chrono::milliseconds slow_start;
    std::chrono::nanoseconds limit;
    ProbeOutcome outcome;
  } cases[] = {
      {"SETTINGS within the limit", 1300ms, kProbeLimit, {Kind::Native, ""}},
      {"SETTINGS after the limit", 5000ms, 2s, {Kind::Unreachable, "no reply within 2s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::AgentTestServer server({.slow_start = c.slow_start});
    server.reply_once("Ping", pong("pong"));
    EXPECT_EQ(probe("http://" + server.address(), c.limit), c.outcome);
  }
}

TEST(SelectTransport, RealPeersDecide) {
  test::HttpServer http1;
  auto native = agent_server([](auto& s) { s.reply_once("Ping", pong("pong")); });
  // Slow for its first seconds only, as a server that has just started.
  test::AgentTestServer slow({.slow_start = 1300ms, .slow_start_for = 3s});
  slow.reply_once("Ping", pong("pong"));
  auto proxy = http2_status(404);
  const struct {
    std::string url;
    Transport transport;
    std::string reason;
  } cases[] = {
      {native.url, Transport::NativeGrpc, "probe succeeded"},
      {"http://" + slow.address(), Transport::NativeGrpc, "probe succeeded"},
      {proxy.url, Transport::WebSocketTunnel,
       "probe failed: Unimplemented: " + kMapped + "404"},
      {http1.url(), Transport::WebSocketTunnel, "probe failed: Unavailable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = parse_server_url(c.url);
    ASSERT_TRUE(target);
    rt::CancellationToken token;
    rt::Backoff backoff(1s, 30s);
    test::IoThread io;
    auto s = io.run(select_transport(*target, backoff, token));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->transport, c.transport);
    EXPECT_TRUE(s->reason.starts_with(c.reason)) << s->reason;
  }
  EXPECT_EQ(static_cast<test::AgentTestServer*>(native.holder.get())->calls("Ping").size(), 1u);
}

}  // namespace
}  // namespace qel::agent
