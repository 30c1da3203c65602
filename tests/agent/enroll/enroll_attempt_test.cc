/*
 * Runs single enrollment attempts against a local HTTP server and checks both ends: the request
 * that goes out and the outcome made of the reply. A test queues a reply on the server, builds the
 * input with the fixture's context(), lets attempt() block until the outcome is there, and
 * compares the text that describe() makes of it. The reply has to be queued before the attempt,
 * since attempt() returns only once the exchange is over. The fixture's HTTP client is shared by
 * raw pointer with every context built from it.
 */
#include "agent/enroll/enroll_attempt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/http_client.h"
#include "tests/support/http_server.h"
#include "tests/support/io_thread.h"

namespace qel::agent {
namespace {

using test::HttpReply;
using test::HttpServer;

// Ed25519 public key of the all-zero seed, and its base64url text.
constexpr std::string_view kZeroSeedPublicKey = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik";

class EnrollAttempt : public ::testing::Test {
 protected:
  // `path` is appended to the server's URL as a base path. The result borrows the client in
  // `http_`, so it must be built after any replacement of that client and must not be used beyond
  // the fixture's life.
  EnrollContext context(const HttpServer& server, std::string path = "") {
    // A fixed seed gives the same public key on every run, which lets the tests compare whole
    // request bodies.
    SigningKey::Seed seed{};
    EnrollContext c;
    c.server_url = server.url() + path;
    c.token = "reg-t0ken";
    c.public_key = SigningKey::from_seed(seed)->public_key();
    c.http = http_.get();
    // Fixed facts, whatever the argument, keep the request body independent of the machine running
    // the test.
    c.collect_facts = [](std::string_view) {
      return nlohmann::json{{"os", "linux"}, {"arch", "x86_64"}};
    };
    c.time_limit = std::chrono::seconds(20);
    return c;
  }

  // Blocks the test's thread until the I/O thread has finished the attempt. `previous` is the node
  // id from an earlier enrollment, or nullopt when there is none.
  EnrollOutcome attempt(const EnrollContext& c, std::optional<std::string> previous) {
    return io_.run(enroll_attempt(c, std::move(previous)));
  }

  // Declared before `io_`, so it is destroyed after it: the client still exists while the I/O
  // thread is taken down.
  std::unique_ptr<http::HttpClient> http_ = http::make_http_client();
  test::IoThread io_;
};

TEST_F(EnrollAttempt, PostsTokenKeyAndFactsUnderTheServerPath) {
  HttpServer server;
  server.push({.body = R"({"node_id":"n-1"})"});
  // The outcomes are dropped here, as only the recorded requests matter: one with an earlier node
  // id, one without.
  attempt(context(server, "/base"), "n-0");
  attempt(context(server, "/base"), std::nullopt);

  const auto seen = server.requests();
  // An assertion that ends the test, because the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/base/api/agent/connect");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer reg-t0ken");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The JSON library keeps object keys sorted, so "arch" comes before "os" although the facts list
  // them the other way round.
  EXPECT_EQ(seen[0].body, R"({"agent":{"arch":"x86_64","os":"linux"},"node_id":"n-0",)"
                          R"("public_key":")" + std::string(kZeroSeedPublicKey) + R"("})");
  // Without an earlier id the "node_id" key is absent, not null.
  EXPECT_EQ(seen[1].body, R"({"agent":{"arch":"x86_64","os":"linux"},)"
                          R"("public_key":")" + std::string(kZeroSeedPublicKey) + R"("})");
}

// Flattens an outcome into one line, so that a table row can state kind and content together: id
// "n-1" with 30 seconds gives "enrolled n-1 interval 30", and a missing interval prints "none".
// The last branch takes whatever alternative is left and needs it to have a `message`.
std::string describe(const EnrollOutcome& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, EnrollOutcome::Enrolled>) {
          return "enrolled " + v.node_id + " interval " +
                 (v.heartbeat_interval_secs ? std::to_string(*v.heartbeat_interval_secs)
                                            : std::string("none"));
        } else if constexpr (std::is_same_v<T, EnrollOutcome::NotFound>) {
          return "not found";
        } else if constexpr (std::is_same_v<T, EnrollOutcome::Rejected>) {
          return "rejected: " + v.message;
        } else {
          return "failed: " + v.message;
        }
      },
      o.result);
}

// A 404 is an outcome of its own; the other 4xx replies are rejections that carry the body, with
// each occurrence of the token masked: "reg-t0kenreg-t0ken!" becomes "******!". The 3xx and 5xx
// replies are failures that leave the body out. The status text follows from the code, not from
// the server's reason phrase: 401 "Nope" reads "401 Unauthorized".
TEST_F(EnrollAttempt, ClassifiesEachReply) {
  // A bad interval never spoils an enrollment; it only counts as none. That covers 1e2 too, which
  // JSON parsing yields as a floating-point number, while 18446744073709551615, the largest
  // unsigned 64-bit value, is kept. A bad node id does fail: control characters up to U+009F and a
  // leading space are refused, but U+00A0 inside the id passes.
  const struct {
    // The body "a\xff" "b" is split into two literals because a hex escape would otherwise take
    // the "b" as another digit. Its byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the
    // bytes EF BF BD.
    HttpReply reply;
    std::string outcome;
  } cases[] = {
      {{.body = R"({"node_id":"n-1","heartbeat_interval_secs":30,"extra":true})"},
       "enrolled n-1 interval 30"},
      {{.status = 201, .reason = "Created", .body = " \n{\"node_id\":\"n-2\"}\t"},
       "enrolled n-2 interval none"},
      {{.body = R"({"node_id":"n","heartbeat_interval_secs":-5})"}, "enrolled n interval none"},
      {{.body = R"({"node_id":"n","heartbeat_interval_secs":2.5})"}, "enrolled n interval none"},
      {{.body = R"({"node_id":"n","heartbeat_interval_secs":1e2})"}, "enrolled n interval none"},
      {{.body = R"({"node_id":"n","heartbeat_interval_secs":"30"})"}, "enrolled n interval none"},
      {{.body = R"({"node_id":"n","heartbeat_interval_secs":null})"}, "enrolled n interval none"},
      {{.body = R"({"node_id":"n","heartbeat_interval_secs":18446744073709551615})"},
       "enrolled n interval 18446744073709551615"},
      {{.body = R"({"node_id":42})"}, "failed: enrollment response missing node_id"},
      {{.body = R"(["n-1"])"}, "failed: enrollment response missing node_id"},
      {{.body = R"({"id":"n-1"})"}, "failed: enrollment response missing node_id"},
      {{.body = R"({"node_id":""})"}, "failed: enrollment response missing node_id"},
      {{.body = R"({"node_id":"a\nb"})"}, "failed: enrollment response has an unusable node_id"},
      {{.body = R"({"node_id":" a"})"}, "failed: enrollment response has an unusable node_id"},
      {{.body = R"({"node_id":"a\u0000b"})"},
       "failed: enrollment response has an unusable node_id"},
      {{.body = R"({"node_id":"a\u009fb"})"},
       "failed: enrollment response has an unusable node_id"},
      {{.body = R"({"node_id":"n\u00a0\u00ffn"})"}, "enrolled n\u00a0\u00ffn interval none"},
      {{.body = ""}, "failed: malformed enrollment response body"},
      {{.body = "{\"node_id\":"}, "failed: malformed enrollment response body"},
      {{.body = R"({"node_id":"n-1"})", .truncate_body = true},
       "failed: malformed enrollment response body"},
      {{.status = 404, .reason = "Gone Fishing", .body = "who?"}, "not found"},
      {{.status = 401, .reason = "Nope", .body = "bad token\nreally"},
       "rejected: enrollment rejected (401 Unauthorized): bad token\nreally"},
      {{.status = 401, .reason = "Nope", .body = "reg-t0ken? reg-t0kenreg-t0ken!"},
       "rejected: enrollment rejected (401 Unauthorized): ***? ******!"},
      {{.status = 403, .reason = "Forbidden", .body = ""},
       "rejected: enrollment rejected (403 Forbidden): "},
      {{.status = 429, .reason = "Slow Down", .body = "later"},
       "rejected: enrollment rejected (429 Too Many Requests): later"},
      {{.status = 400, .reason = "Bad Request", .body = "a\xff" "b"},
       "rejected: enrollment rejected (400 Bad Request): a\xEF\xBF\xBD" "b"},
      {{.status = 499, .reason = "Custom", .body = "x"},
       "rejected: enrollment rejected (499 <unknown status code>): x"},
      {{.status = 500, .reason = "Oops", .body = "trace"},
       "failed: enrollment failed (500 Internal Server Error)"},
      {{.status = 502, .reason = "Bad Gateway"}, "failed: enrollment failed (502 Bad Gateway)"},
      {{.status = 503, .reason = ""}, "failed: enrollment failed (503 Service Unavailable)"},
      {{.status = 302, .reason = "Found", .headers = {{"Location", "/elsewhere"}}},
       "failed: enrollment failed (302 Found)"},
      {{.status = 599, .reason = "Odd"}, "failed: enrollment failed (599 <unknown status code>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // A new server for each row, so that the request count below starts at zero.
    HttpServer server;
    server.push(c.reply);
    EXPECT_EQ(describe(attempt(context(server), std::nullopt)), c.outcome);
    // One request means that a 5xx is not retried within the attempt and that the 302 to
    // "/elsewhere", which would lead back to this server, is not followed.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(EnrollAttempt, SendFailuresAreRetryableAndKeepTheTokenOut) {
  HttpServer server;
  server.push({.hang = true});
  auto hung = context(server);
  // Replaces the fixture's 20 seconds, which the hanging reply would otherwise use up.
  hung.time_limit = std::chrono::milliseconds(100);
  const std::string timed_out = describe(attempt(hung, std::nullopt));
  EXPECT_TRUE(timed_out.starts_with("failed: send enrollment request: ")) << timed_out;

  auto refused = context(server);
  // Port 1 on loopback is expected to have no listener, so the connection itself fails.
  refused.server_url = "http://127.0.0.1:1";
  const std::string no_server = describe(attempt(refused, std::nullopt));
  EXPECT_TRUE(no_server.starts_with("failed: send enrollment request: ")) << no_server;

  auto bad_token = context(server);
  // A line break in the token would split the Authorization header, so this attempt has to end as
  // a send failure.
  bad_token.token = "sec\r\nret";
  const std::string bad = describe(attempt(bad_token, std::nullopt));
  EXPECT_TRUE(bad.starts_with("failed: send enrollment request: ")) << bad;
  // The expected prefix does not contain "sec", so a match could only come from the token leaking
  // into the error text.
  EXPECT_EQ(bad.find("sec"), std::string::npos);
}

TEST_F(EnrollAttempt, EnrollsOverTls) {
  test::TestCa ca;
  HttpServer server(ca.issue());
  server.push({.body = R"({"node_id":"n-tls"})"});
  // Must come before context(), which copies the client's raw pointer; the other order would leave
  // the context pointing at the destroyed client. The new client trusts the test CA that issued
  // the server's certificate.
  http_ = http::make_http_client({.extra_ca_pem = {ca.cert_pem()}});
  EXPECT_EQ(describe(attempt(context(server), std::nullopt)), "enrolled n-tls interval none");
}

}  // namespace
}  // namespace qel::agent
