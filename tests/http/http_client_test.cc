/*
 * Runs the HTTP client against a local test server and checks both what the caller gets back and
 * what the server saw. A test queues its replies first, then sends a request through a coroutine
 * and inspects the Result. An error there means that no usable reply came, while a reply whose
 * body broke off is still a success with body_error set. Tests that end a request early also wait
 * for the server to see the connection close, which shows that the transfer itself was given up.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <thread>

#include "tests/support/http_server.h"

namespace qel::http {
namespace {

namespace asio = boost::asio;
using test::HttpReply;
using test::HttpServer;

// Turns the coroutine into a blocking call: io.run() returns once the context has no work left, so
// the future is ready by then and get() does not wait. An exception from the coroutine is rethrown
// by get(). Each call has its own io_context, so one client must work from several of them in
// turn.
Result<HttpResponse> send(HttpClient& client, HttpRequest request) {
  asio::io_context io;
  auto result = asio::co_spawn(io, client.send(std::move(request)), asio::use_future);
  io.run();
  return result.get();
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  // An upper bound for the whole request, so that a client that hangs fails its test instead of
  // blocking the run.
  r.time_limit = std::chrono::seconds(20);
  return r;
}

TEST(HttpClient, SendsTheRequestAndReturnsTheWholeReply) {
  HttpServer server;
  server.push({.status = 201,
               .reason = "Made It",
               .headers = {{"X-Answer", "42"}},
               .body = "created"});
  auto client = make_http_client();
  HttpRequest request = get(server.url() + "/api/things?x=1");
  request.method = "POST";
  request.headers = {{"authorization", "Bearer t0k"}, {"content-type", "application/json"}};
  request.body = R"({"a":1})";

  auto response = send(*client, request);

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->reason, "Made It");
  // The server sent X-Answer; the lookup must ignore case.
  EXPECT_EQ(response->header("x-answer"), "42");
  EXPECT_EQ(response->body, "created");
  EXPECT_FALSE(response->body_error);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/things?x=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t0k");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // A client that sends Expect: 100-continue may hold its body back until the server answers, so
  // the header must not appear.
  EXPECT_FALSE(seen[0].header("expect"));
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST(HttpClient, ServesRequestsOneAfterAnother) {
  HttpServer server;
  auto client = make_http_client();
  for (int i = 0; i < 3; ++i) {
    // The reply is queued before the request goes out, and each round has its own body, so an
    // answer left over from an earlier round would not match.
    server.push({.body = std::to_string(i)});
    auto response = send(*client, get(server.url() + "/"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, std::to_string(i));
  }
}

TEST(HttpClient, ReturnsRedirectsWithoutFollowingThem) {
  HttpServer server;
  server.push({.status = 302, .reason = "Found", .headers = {{"Location", "/elsewhere"}}});
  auto client = make_http_client();
  auto response = send(*client, get(server.url() + "/start"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, TrustsAddedAuthorityOnlyWhenGiven) {
  test::TestCa ca;
  HttpServer server(ca.issue());
  // A default reply, unlike a pushed one, is not tied to a single request, so both clients below
  // can meet the same server setup.
  server.set_default({.status = 200, .body = "secure"});

  auto trusting = make_http_client({.extra_ca_pem = {ca.cert_pem()}});
  auto response = send(*trusting, get(server.url() + "/"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "secure");

  auto plain = make_http_client();
  auto refused = send(*plain, get(server.url() + "/"));
  ASSERT_FALSE(refused);
  // The message has to name the certificate; otherwise a refusal for some unrelated reason, such
  // as a failed connection, would pass as well.
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();
}

TEST(HttpClient, RefusesWhatCannotBeSentWithoutLeakingHeaderValues) {
  HttpServer server;
  auto client = make_http_client();
  const struct {
    const char* name;
    HttpRequest request;
  } cases[] = {
      {"line break in value",
       {.url = server.url() + "/", .headers = {{"authorization", "Bearer s3cret\r\nX-Evil: 1"}}}},
      {"bad header name", {.url = server.url() + "/", .headers = {{"bad name", "v"}}}},
      {"other scheme", {.url = "file:///etc/hostname"}},
      {"not a URL", {.url = "http://"}},
      {"nobody listening", {.url = "http://127.0.0.1:1/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = send(*client, c.request);
    ASSERT_FALSE(response);
    EXPECT_FALSE(response.error().message().empty());
    // Only the first case carries this text in a header value. The error may say that the header
    // is bad but must not quote it.
    EXPECT_EQ(response.error().message().find("s3cret"), std::string::npos);
  }
  // The first two cases point at the running server, so this proves that their headers were
  // refused before any request was sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, KeepsStatusWhenTheBodyBreaksOff) {
  HttpServer server;
  server.push({.status = 200, .body = "0123456789", .truncate_body = true});
  auto client = make_http_client();
  auto response = send(*client, get(server.url() + "/"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  // The status line and headers had arrived whole, so send() keeps them and reports the cut body
  // separately instead of failing.
  EXPECT_TRUE(response->body_error);
}

TEST(HttpClient, TimeLimitEndsASilentServer) {
  HttpServer server;
  server.push({.hang = true});
  auto client = make_http_client();
  HttpRequest request = get(server.url() + "/");
  request.time_limit = std::chrono::milliseconds(100);
  auto response = send(*client, request);
  ASSERT_FALSE(response);
  // The error alone would not show that the connection is gone; the client must close it too.
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST(HttpClient, CancellationEndsTheRequestAtOnce) {
  HttpServer server;
  server.push({.hang = true});
  auto client = make_http_client();
  asio::io_context io;
  // Keeps run() from returning while the context has nothing to do, until the guard is reset
  // below.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  asio::cancellation_signal signal;
  std::promise<std::exception_ptr> done;
  asio::co_spawn(io, client->send(get(server.url() + "/")),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr e, Result<HttpResponse>) {
                       done.set_value(e);
                     }));
  // Cancelling only after the server has the request makes sure that a transfer under way is what
  // gets cancelled.
  ASSERT_TRUE(server.wait_for_requests(1));
  // A cancellation signal is not thread-safe, so it is emitted on the thread that runs the
  // coroutine, not on this one. Terminal is the type that a coroutine started by co_spawn reacts
  // to by default.
  asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });

  std::exception_ptr error = done.get_future().get();
  // Without the reset, run() would never return and the join would block forever.
  guard.reset();
  runner.join();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST(HttpClient, StandardReasonPhrases) {
  EXPECT_EQ(standard_reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(standard_reason_phrase(404), "Not Found");
  // A code without a standard phrase gives nullopt, not an empty text.
  EXPECT_EQ(standard_reason_phrase(299), std::nullopt);
}

}  // namespace
}  // namespace qel::http
