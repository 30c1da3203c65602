/*
 * Runs HTTP probe attempts against local servers and raw TCP listeners and compares the outcome
 * with the expected pass or failure text. Each attempt blocks the test thread until the probe
 * coroutine ends, so replies are queued beforehand and a peer that must act during the attempt
 * runs on its own thread. The cases cover the status rule, the exact request, the deadline,
 * malformed addresses, broken answers and TLS.
 */
#include "app/probe/http_check.h"

#include <gtest/gtest.h>

#include <thread>

#include "rt/runtime.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"
#include "tests/support/tcp_listener.h"
#include "tests/support/test_ca.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpServer;

class HttpProbe : public ::testing::Test {
 protected:
  // The long default keeps the deadline out of the result unless a test passes a short one.
  Result<> attempt(std::string host, std::uint16_t port, std::string path, bool tls = false,
                   std::chrono::milliseconds timeout = 20s) {
    return runtime.block_on(
        http_probe_attempt(std::move(host), port, std::move(path), tls, timeout));
  }
  rt::Runtime runtime{2};
};

// The table pins both edges of the passing range: 199 and 400 fail, while 200 and 399 pass.
TEST_F(HttpProbe, SuccessAndRedirectStatusesPass) {
  HttpServer server;
  const struct {
    int status;
    std::string failure;  // empty: passes
  } cases[] = {
      {200, ""},
      {204, ""},
      {301, ""},
      {302, ""},
      {399, ""},
      {404, "http probe /healthz on 127.0.0.1 returned 404"},
      {400, "http probe /healthz on 127.0.0.1 returned 400"},
      {503, "http probe /healthz on 127.0.0.1 returned 503"},
      // An informational head is the answer too: nothing waits past it.
      {199, "http probe /healthz on 127.0.0.1 returned 199"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpReply reply{.status = c.status, .reason = "Whatever"};
    // A client that followed the redirect would send a second request to /elsewhere, and the
    // request count after the loop would no longer match.
    if (c.status / 100 == 3) reply.headers = {{"Location", "/elsewhere"}};
    server.push(reply);
    const auto result = attempt("127.0.0.1", server.port(), "/healthz");
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
  // Redirects are not followed; every attempt was a fresh connection.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  // One close by the client per case shows that no connection was kept for the next attempt.
  EXPECT_TRUE(server.wait_for_client_closes(std::size(cases)));
}

TEST_F(HttpProbe, SendsAPlainGetWithAHostHeaderOnly) {
  HttpServer server;
  server.push(HttpReply{.status = 200});
  // The query belongs to the request target, but the fragment is dropped before sending:
  // /healthz?full=1#section goes out as /healthz?full=1.
  ASSERT_TRUE(attempt("127.0.0.1", server.port(), "/healthz?full=1#section"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/healthz?full=1");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  // Comparing the whole list means that any further header, such as User-Agent or Accept, fails
  // the test.
  EXPECT_EQ(requests[0].headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Host", "127.0.0.1:" + std::to_string(server.port())}}));
}

TEST_F(HttpProbe, BodyIsNeverRead) {
  HttpServer server;
  // The body is cut short, so a probe that tried to read all 100000 bytes would run into an error
  // instead of passing on the status.
  server.push(HttpReply{.status = 200, .body = std::string(100000, 'x'), .truncate_body = true});
  const auto result = attempt("127.0.0.1", server.port(), "/healthz");
  EXPECT_TRUE(result) << result.error().message();
}

// Each case stalls at a different step, and the message is the same for all of them: it does not
// say which step used up the time.
TEST_F(HttpProbe, OneDeadlineCoversEveryStep) {
  test::TestCa ca;
  HttpServer plain;
  plain.push(HttpReply{.hang = true});
  HttpServer tls(ca.issue());
  tls.push(HttpReply{.hang = true});
  // Connected from the queue but never accepted: the handshake gets no answer.
  test::TcpListener silent;
  test::TcpListener unanswered("127.0.0.1", 0);
  unanswered.fill_queue();
  const struct {
    const char* step;
    std::uint16_t port;
    bool tls;
  } cases[] = {
      {"connect", unanswered.port(), false},
      {"handshake", silent.port(), true},
      {"head", plain.port(), false},
      {"head over TLS", tls.port(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const auto result = attempt("127.0.0.1", c.port, "/healthz", c.tls, 300ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "http probe /healthz on 127.0.0.1 timed out");
  }
}

TEST_F(HttpProbe, AddressesThatDoNotNameTheResourceFail) {
  HttpServer server;
  // Any request that got through would be answered with 200, so a failure here must come from the
  // address itself.
  server.set_default(HttpReply{.status = 200});
  const auto port = server.port();
  // Host, port and path are joined into one URL before parsing. "healthz" therefore ends up inside
  // the port, and with "@example.com/" the part before the @ would read as user information and
  // example.com as the host.
  const struct {
    std::string host;
    std::string path;
    std::string failure;
  } cases[] = {
      // Glued to the port digits, the path is no longer a path.
      {"127.0.0.1", "healthz", "http probe healthz on 127.0.0.1 failed: malformed URL: port"},
      {"127.0.0.1", "@example.com/", "http probe @example.com/ on 127.0.0.1 failed: malformed URL: port"},
      // A host written in brackets is bracketed again.
      {"[::1]", "/healthz", "http probe /healthz on [::1] failed: malformed URL: host"},
      {"127.0.0.1", "/a b", "http probe /a b on 127.0.0.1 failed: malformed URL: space or control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = attempt(c.host, port, c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.failure);
  }
  // The attempts were refused before a request went out.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpProbe, ConnectionAndProtocolFailuresFail) {
  const test::ClosedTcpPort closed;
  auto result = attempt("127.0.0.1", closed.port(), "/healthz");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "http probe /healthz on 127.0.0.1 failed: Connection refused");

  // Plain HTTP to a TLS port: the answer is no HTTP head.
  test::TestCa ca;
  HttpServer tls_server(ca.issue());
  result = attempt("127.0.0.1", tls_server.port(), "/healthz");
  ASSERT_FALSE(result);
  // Only the prefix is compared; the detail after it is left open.
  EXPECT_TRUE(result.error().message().starts_with("http probe /healthz on 127.0.0.1 failed: "))
      << result.error().message();

  // TLS to a peer that hangs up at once.
  test::TcpListener listener;
  // attempt() blocks this thread, so the peer needs one of its own.
  std::thread hang_up([&listener] { listener.close_next(); });
  result = attempt("127.0.0.1", listener.port(), "/healthz", true);
  // Join before the assertion: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the program.
  hang_up.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("http probe /healthz on 127.0.0.1 failed: "))
      << result.error().message();
}

TEST_F(HttpProbe, HeadsReadInPiecesOrCutShort) {
  const struct {
    const char* what;
    // The peer sends these in order. The first case splits the status itself, "20" and then "4",
    // so the probe has to keep reading until the head is complete. An empty list sends no bytes,
    // which reads as "end of stream", whereas a head that has begun and then stops is a "partial
    // message".
    std::vector<std::string> pieces;
    std::string failure;  // empty: passes
  } cases[] = {
      {"in pieces", {"HTTP/1.1 20", "4 No Content\r\nServer: x", "\r\n\r\n"}, ""},
      {"no answer", {}, "end of stream"},
      {"head cut short", {"HTTP/1.1 200 OK\r\nContent-"}, "partial message"},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, "bad version"},
      {"head too large", {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x') + "\r\n\r\n"},
       "header limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TcpListener listener;
    // The thread holds references to the listener and the current case; joining within the same
    // iteration keeps both alive long enough.
    std::thread peer([&] { listener.answer_next(c.pieces); });
    const auto result = attempt("127.0.0.1", listener.port(), "/healthz");
    peer.join();
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "http probe /healthz on 127.0.0.1 failed: " + c.failure);
    }
  }
}

TEST_F(HttpProbe, HttpsToIpv6LoopbackUsesTheBracketedAuthority) {
  if (!test::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  test::TestCa ca;
  HttpServer server(ca.issue({"localhost"}), test::Loopback::V6);
  server.push(HttpReply{.status = 200});
  // The host is passed without brackets; the probe adds them, as the Host header below shows.
  const auto result = attempt("::1", server.port(), "/healthz", true);
  EXPECT_TRUE(result) << result.error().message();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/healthz");
  EXPECT_EQ(requests[0].header("host"), "[::1]:" + std::to_string(server.port()));
}

TEST_F(HttpProbe, HttpsAcceptsACertificateItCannotVerify) {
  // Self-signed, and for a service name while the probe reaches the endpoint by address.
  HttpServer server(test::self_signed_identity({"svc.internal"}));
  // A default reply rather than a queued one, since the loop makes two attempts.
  server.set_default(HttpReply{.status = 200});
  // Neither the address nor the name localhost matches svc.internal, so passing shows that neither
  // issuer nor name decides the outcome.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto result = attempt(host, server.port(), "/healthz", true);
    EXPECT_TRUE(result) << result.error().message();
  }
}

}  // namespace
}  // namespace qel::app
