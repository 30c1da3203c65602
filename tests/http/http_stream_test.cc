// Streamed replies and the per-request connect and stall limits of the libcurl client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "http/http_client.h"
#include "rt/time.h"
#include "tests/support/http_server.h"
#include "tests/support/io_thread.h"

namespace qel::http {
namespace {

namespace asio = boost::asio;
using rt::operator||;
using test::HttpReply;
using test::HttpServer;

// Makes a body in which a lost, repeated or swapped piece is likely to show. Steps of 7 pass
// through all 26 letters before they repeat, and the second term shifts the sequence by one letter
// every 4096 bytes: s[1] is 'h', and s[4096] is 'v' where the plain step would give 'u'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.time_limit = std::chrono::seconds(30);
  return r;
}

TEST(HttpStream, HeadFirstThenTheBodyWithRepeatedHeadersInOrder) {
  HttpServer server;
  const std::string body = pattern(300 * 1024);
  server.push({.status = 401,
               .reason = "Unauthorized",
               .headers = {{"WWW-Authenticate", "Basic realm=\"a\""},
                           {"X-Other", "1"},
                           {"WWW-Authenticate", "Bearer realm=\"b\""}},
               .body = body});
  auto client = make_http_client();
  test::IoThread io;
  // The lambda's captures live in a temporary closure that lasts until the end of this statement,
  // so the coroutine has to finish inside io.run(). Storing its awaitable and running it later
  // would leave the captures dangling.
  io.run([&]() -> asio::awaitable<void> {
    auto response = co_await client->open(get(server.url() + "/v2/"));
    EXPECT_TRUE(response) << response.error().message();
    // gtest's ASSERT macros use a plain return, which a coroutine does not allow. Hence the
    // pattern in these tests: EXPECT first, then co_return by hand before the result is
    // dereferenced.
    if (!response) co_return;
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->reason, "Unauthorized");
    std::vector<std::string> challenges;
    for (const auto& h : response->headers) {
      // An exact comparison, although the server sent WWW-Authenticate: names in the header list
      // must arrive in lower case. The header() lookup below takes any case.
      if (h.name == "www-authenticate") challenges.push_back(h.value);
    }
    EXPECT_EQ(challenges, (std::vector<std::string>{"Basic realm=\"a\"", "Bearer realm=\"b\""}));
    EXPECT_EQ(response->header("X-OTHER"), "1");
    auto all = co_await response->read_all();
    EXPECT_TRUE(all);
    if (all) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies of 300 KiB.
      EXPECT_TRUE(*all == body);
    }
    // The end repeats.
    auto after = co_await response->read_some();
    EXPECT_TRUE(after && after->empty());
  }());
}

TEST(HttpStream, ASlowReaderPausesTheTransferAndMissesNothing) {
  HttpServer server;
  const std::string body = pattern(8 << 20);
  server.push({.body = body});
  constexpr std::size_t kBuffer = 64 * 1024;
  auto client = make_http_client({.stream_buffer_bytes = kBuffer});
  test::IoThread io;
  io.run([&]() -> asio::awaitable<void> {
    auto response = co_await client->open(get(server.url() + "/blob"));
    EXPECT_TRUE(response) << response.error().message();
    if (!response) co_return;
    std::string got;
    std::size_t largest = 0;
    for (;;) {
      // The short sleep before each read makes the reader slower than a local server, so the
      // client's buffer fills and the transfer has to pause again and again.
      co_await rt::sleep_for(std::chrono::microseconds(300));
      auto piece = co_await response->read_some();
      EXPECT_TRUE(piece) << piece.error().message();
      // An empty piece marks the end of the body; an error has no piece to append, so both leave
      // the loop.
      if (!piece || piece->empty()) break;
      largest = std::max(largest, piece->size());
      got += *piece;
    }
    EXPECT_TRUE(got == body) << got.size();
    // Without the pause, a reader that falls behind would find megabytes waiting.
    EXPECT_LE(largest, kBuffer + 64 * 1024);
  }());
}

TEST(HttpStream, APausedTransferDoesNotCountAsStalled) {
  HttpServer server;
  const std::string body = pattern(4 << 20);
  server.push({.body = body});
  auto client = make_http_client({.stream_buffer_bytes = 64 * 1024});
  test::IoThread io;
  io.run([&]() -> asio::awaitable<void> {
    HttpRequest request = get(server.url() + "/blob");
    // Far more than the transfer moves before its buffer is full: counting the pause would
    // fail it.
    request.stall_limit = std::chrono::seconds(1);
    request.stall_floor = 1 << 20;
    auto response = co_await client->open(request);
    EXPECT_TRUE(response) << response.error().message();
    if (!response) co_return;
    auto first = co_await response->read_some();
    EXPECT_TRUE(first);
    // Longer than two whole stall windows of one second. With 64 KiB of buffer and a body of 4
    // MiB, the transfer is bound to sit paused through this sleep.
    co_await rt::sleep_for(std::chrono::milliseconds(2500));
    auto rest = co_await response->read_all();
    EXPECT_TRUE(rest) << rest.error().message();
    if (first && rest) {
      // read_all() returns what is left after earlier reads, so the two parts must add up to the
      // body without a gap or an overlap.
      EXPECT_TRUE(*first + *rest == body);
    }
  }());
}

TEST(HttpStream, DroppingTheResponseAbortsTheTransfer) {
  HttpServer server;
  server.push({.body = pattern(16 << 20)});
  // A small buffer against a 16 MiB body means that most of the body is still unsent when the
  // coroutine returns.
  auto client = make_http_client({.stream_buffer_bytes = 64 * 1024});
  test::IoThread io;
  io.run([&]() -> asio::awaitable<void> {
    auto response = co_await client->open(get(server.url() + "/blob"));
    EXPECT_TRUE(response);
    if (!response) co_return;
    auto first = co_await response->read_some();
    EXPECT_TRUE(first && !first->empty());
  }());
  // The server was still writing the body when the connection went.
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST(HttpStream, ABodyThatBreaksOffFailsItsReader) {
  HttpServer server;
  server.push({.status = 200, .body = pattern(10000), .truncate_body = true});
  auto client = make_http_client();
  test::IoThread io;
  io.run([&]() -> asio::awaitable<void> {
    // The head is complete, so open() succeeds; the broken body shows only when it is read.
    auto response = co_await client->open(get(server.url() + "/"));
    EXPECT_TRUE(response);
    if (!response) co_return;
    EXPECT_EQ(response->status, 200);
    auto all = co_await response->read_all();
    EXPECT_FALSE(all);
    auto again = co_await response->read_some();
    // The failure stays: a later read must not look like a normal end of the body, which would be
    // an empty piece.
    EXPECT_FALSE(again);
  }());
}

TEST(HttpStream, ACancelledReadLosesNothing) {
  HttpServer server;
  // The head comes at once and the body 300 ms later, so a read raced against a 50 ms sleep is
  // still waiting when it is cancelled.
  server.push({.body = "late body", .body_delay = std::chrono::milliseconds(300)});
  auto client = make_http_client();
  test::IoThread io;
  io.run([&]() -> asio::awaitable<void> {
    auto response = co_await client->open(get(server.url() + "/"));
    EXPECT_TRUE(response);
    if (!response) co_return;
    auto raced = co_await (response->read_some() || rt::sleep_for(std::chrono::milliseconds(50)));
    // Index 1 is the second operand: the sleep won and the read was cancelled.
    EXPECT_EQ(raced.index(), 1u);
    auto all = co_await response->read_all();
    EXPECT_EQ(all.value_or("<error>"), "late body");
  }());
}

TEST(HttpStream, OpenFailsLikeSendWhenNoReplyComes) {
  auto client = make_http_client();
  test::IoThread io;
  auto response = io.run(client->open(get("http://127.0.0.1:1/")));
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().message().empty());
}

TEST(HttpLimits, AStallLimitEndsASilentServer) {
  HttpServer server;
  server.push({.hang = true});
  auto client = make_http_client();
  HttpRequest request = get(server.url() + "/");
  // Far below the 30 seconds of the overall limit, so the message checked below can only come from
  // the stall limit.
  request.stall_limit = std::chrono::seconds(1);
  test::IoThread io;
  auto response = io.run(client->send(request));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("too slow"), std::string::npos)
      << response.error().message();
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

// The floor is an average over each window: a server that drips, or that sends bursts too
// small and too rare, fails however long it would go on (both move far more than a byte a
// second); one above the floor does not, however it spaces its pieces.
TEST(HttpLimits, ATransferUnderTheSpeedFloorFails) {
  using namespace std::chrono_literals;
  // With a floor of 1024 bytes a second, a window of 500 ms needs 512 bytes. The drip moves 4
  // bytes every 20 ms, about 100 in a window; the bursts bring 200 bytes every 600 ms, so at most
  // one falls into a window. The last case moves about 10 KiB in each window and lasts about a
  // second, long enough for more than one window to be judged.
  const struct {
    std::string name;
    HttpReply::Stream stream;
    bool fails;
  } cases[] = {
      {"drip", {.piece = "abcd", .interval = 20ms}, true},
      {"bursts", {.piece = std::string(200, 'b'), .interval = 600ms}, true},
      {"above the floor", {.piece = std::string(1024, 'a'), .interval = 50ms, .pieces = 20}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.push({.stream = c.stream});
    auto client = make_http_client();
    HttpRequest request = get(server.url() + "/");
    request.stall_limit = 500ms;
    request.stall_floor = 1024;
    test::IoThread io;
    auto response = io.run(client->send(request));
    if (c.fails) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(),
                "transfer too slow: under 1024 bytes a second over 500 ms");
      EXPECT_TRUE(server.wait_for_client_closes(1));
    } else {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_FALSE(response->body_error) << *response->body_error;
      EXPECT_EQ(response->body.size(), 20u * 1024);
    }
  }
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// client waits for the handshake until its own limit.
class FullListener {
 public:
  FullListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // On Linux a backlog of 0 still lets one connection into the queue, which is why it takes
    // fillers to make it full.
    EXPECT_EQ(::listen(listen_fd_, 0), 0);
    // The bind asked for port 0, so the kernel chose one. This reads it back into addr, which the
    // fillers then connect to.
    EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    // Never accepted: these fill the queue.
    for (int& fd : fillers_) {
      // Non-blocking, because a connect that meets the full queue would otherwise hang the
      // constructor. The result is ignored: a connection still in progress is expected here.
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    }
  }
  // The fillers stay open as long as the listener does, so the queue remains full for the whole
  // test.
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int fillers_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

TEST(HttpLimits, AConnectLimitEndsAnUnansweredHandshake) {
  FullListener listener;
  auto client = make_http_client();
  HttpRequest request = get("http://127.0.0.1:" + std::to_string(listener.port()) + "/");
  request.connect_limit = std::chrono::milliseconds(300);
  test::IoThread io;
  auto response = io.run(client->send(request));
  ASSERT_FALSE(response);
  // Leaves out the first letter so that both "Connect" and "connect" match.
  EXPECT_NE(response.error().message().find("onnect"), std::string::npos)
      << response.error().message();
}

}  // namespace
}  // namespace qel::http
