#include "dns/listen.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <span>
#include <thread>

#include "dns/backend.h"
#include "dns/query.h"
#include "dns/response_writer.h"
#include "dns/server.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_recorder.h"

namespace qel::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers "many.*" with 100 A records, "slow.*" after a pause, anything else with one A record;
// "now.*" without a wait.
class FixedBackend : public DnsBackend {
 public:
  std::atomic<bool> ra{false};
  std::mutex mu;
  std::vector<std::string> seen;

  bool recursion_available() const override { return ra; }
  bool answer_now(const Query& query, ResponseWriter& out) override {
    if (query.name.label_count() == 0 || query.name.label(0) != "now") return false;
    out.set_authoritative(true);
    const std::uint8_t address[] = {10, 0, 0, 9};
    out.address(ResponseWriter::Section::Answer, ResponseWriter::kQuestionName, 60, address);
    return true;
  }
  asio::awaitable<DnsAnswer> handle_request(DnsName name, std::uint16_t type) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(name.to_text());
    }
    auto first = name.labels().empty() ? std::string() : name.labels().front();
    if (first == "slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await t.async_wait(kTuple);
    }
    std::vector<DnsRecord> records;
    int count = first == "many" ? 100 : 1;
    for (int i = 0; i < count; ++i)
      records.push_back(DnsRecord{name, rrtype::kA, rrclass::kIn, 60,
                                  std::string{10, 0, 0, static_cast<char>(i + 1)}});
    if (type != rrtype::kA) records.clear();
    co_return answer_with_records(std::move(records), {});
  }
};

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sockets = bind_dns_sockets(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(sockets.has_value()) << sockets.error().message();
    port = sockets->local.port();
    server.emplace(backend);
    server->register_udp(std::move(sockets->udp));
    server->register_tcp(std::move(sockets->tcp), TcpLimits{.idle = idle_limit, .max_in_flight = 8, .max_connections = max_connections});
  }
  void TearDown() override {
    // How the shutdown went is not what these tests check.
    if (server) static_cast<void>(loop.run(server->shutdown_gracefully()));
  }

  // Every question asked here is answered: dig's wait is a bound that only a hang reaches.
  test::ProcessResult dig(std::vector<std::string> args) {
    std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1",
                                  "+time=20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv);
  }

  // One exchange of raw bytes (framed over TCP); none when nothing came back within `wait`.
  std::optional<Bytes> exchange(Bytes query, Transport transport, std::chrono::milliseconds wait) {
    return loop.run([](std::uint16_t port, Bytes q, Transport t,
                       std::chrono::milliseconds wait) -> asio::awaitable<std::optional<Bytes>> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      Bytes buf(65535);
      asio::steady_timer timer(ex, wait);
      if (t == Transport::Udp) {
        udp::socket s(ex, udp::endpoint(udp::v4(), 0));
        co_await s.async_send_to(asio::buffer(q), udp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                 asio::use_awaitable);
        auto r = co_await (s.async_receive(asio::buffer(buf), kTuple) || timer.async_wait(kTuple));
        if (r.index() == 1) co_return std::nullopt;
        auto [ec, n] = std::get<0>(r);
        if (ec) co_return std::nullopt;
        buf.resize(n);
        co_return buf;
      }
      tcp::socket s(ex);
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
      std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
      std::array<asio::const_buffer, 2> out{asio::buffer(len), asio::buffer(q)};
      co_await asio::async_write(s, out, asio::use_awaitable);
      auto r = co_await (asio::async_read(s, asio::buffer(len), kTuple) || timer.async_wait(kTuple));
      if (r.index() == 1 || std::get<0>(std::get<0>(r))) co_return std::nullopt;
      buf.resize((std::size_t{len[0]} << 8) | len[1]);
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), kTuple);
      if (ec) co_return std::nullopt;
      co_return buf;
    }(port, std::move(query), transport, wait));
  }

  test::IoLoop loop;
  std::shared_ptr<FixedBackend> backend = std::make_shared<FixedBackend>();
  std::optional<DnsServer> server;
  // Longer than any test runs: a connection of a test that does not check idleness must not be
  // closed while a loaded machine answers slowly (IdleListener sets a short one).
  std::chrono::steady_clock::duration idle_limit = std::chrono::hours(1);
  std::size_t max_connections = 256;
  std::uint16_t port = 0;
};

std::string status_of(const std::string& out) {
  std::smatch m;
  std::regex re("status: ([A-Z]+)");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

std::string flags_of(const std::string& out) {
  std::smatch m;
  std::regex re(";; flags: ([a-z ]*);");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

// A query header and body: id 0x1234, the given opcode and flags, `questions` copies of
// "a.example. A IN".
Bytes raw_query(std::uint8_t opcode, int questions, bool qr = false) {
  Bytes q{0x12, 0x34, static_cast<std::uint8_t>((qr ? 0x80 : 0) | (opcode << 3) | 0x01), 0x00,
          0x00, static_cast<std::uint8_t>(questions), 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < questions; ++i) {
    for (std::uint8_t b : std::initializer_list<std::uint8_t>{1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1}) q.push_back(b);
  }
  return q;
}

TEST_F(Listener, ScreensRequestsOverUdpAndTcp) {
  backend->ra = true;
  const struct {
    std::vector<std::string> args;
    std::string status;
    std::string flags;
  } cases[] = {
      {{"Host.Example.", "A"}, "NOERROR", "qr aa rd ra"},
      {{"-c", "ANY", "host.example.", "A"}, "NOERROR", "qr aa rd ra"},
      {{"-c", "CH", "host.example.", "TXT"}, "REFUSED", "qr rd"},
      {{"+opcode=status", "host.example."}, "NOTIMP", "qr rd"},
      {{"+opcode=notify", "host.example."}, "NOTIMP", "qr rd"},
      {{"+header-only", "host.example."}, "FORMERR", "qr rd"},
  };
  for (const char* transport : {"+notcp", "+tcp"}) {
    for (const auto& c : cases) {
      auto args = c.args;
      args.push_back(transport);
      SCOPED_TRACE(fmt::format("{} {}", transport, fmt::join(c.args, " ")));
      auto r = dig(args);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(status_of(r.out), c.status) << r.out;
      EXPECT_EQ(flags_of(r.out), c.flags) << r.out;
    }
  }
  std::lock_guard lock(backend->mu);
  EXPECT_EQ(backend->seen.front(), "host.example.");  // the mixed-case name, lowered
}

TEST_F(Listener, RecursionAvailableFollowsTheBackend) {
  backend->ra = false;
  auto r = dig({"host.example.", "A"});
  EXPECT_EQ(flags_of(r.out), "qr aa rd") << r.out;
  EXPECT_NE(r.out.find("10.0.0.1"), std::string::npos) << r.out;
}

TEST_F(Listener, TruncatesUdpToTheClientsSize) {
  const struct {
    std::string edns;
    std::size_t limit;
  } cases[] = {{"+noedns", 512}, {"+bufsize=4096", 1232}, {"+bufsize=800", 800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edns);
    auto r = dig({"many.example.", "A", "+notcp", "+ignore", c.edns});
    EXPECT_NE(flags_of(r.out).find("tc"), std::string::npos) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("MSG SIZE  rcvd: ([0-9]+)"))) << r.out;
    EXPECT_LE(std::stoul(m[1].str()), c.limit);
    EXPECT_GT(std::stoul(m[1].str()), c.limit - 40);
  }
  auto tcp = dig({"many.example.", "A", "+tcp"});
  EXPECT_EQ(flags_of(tcp.out), "qr aa rd") << tcp.out;
  EXPECT_NE(tcp.out.find("ANSWER: 100"), std::string::npos) << tcp.out;
}

TEST_F(Listener, AnswersRawRequestsByTheScreeningOrder) {
  backend->ra = true;  // error responses still carry RA clear
  const struct {
    std::string what;
    Bytes query;
    std::optional<int> rcode;  // none: no answer at all
  } cases[] = {
      {"two questions", raw_query(0, 2), 1},
      {"notify with two questions", raw_query(4, 2), 4},
      {"a response (QR set)", raw_query(0, 1, true), std::nullopt},
      {"body cut short", Bytes{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 3, 'a'}, 1},
      {"shorter than a header", Bytes{0x12, 0x34, 0x01}, std::nullopt},
  };
  for (auto transport : {Transport::Udp, Transport::Tcp}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (transport == Transport::Udp ? " over UDP" : " over TCP"));
      // An answer may take long on a loaded machine; the absence of one is looked for briefly.
      auto r = exchange(c.query, transport,
                        c.rcode ? rt::testing::kBound : std::chrono::milliseconds(300));
      ASSERT_EQ(r.has_value(), c.rcode.has_value());
      if (!r) continue;
      ASSERT_GE(r->size(), 12u);
      EXPECT_EQ((*r)[0], 0x12);
      EXPECT_EQ((*r)[1], 0x34);
      EXPECT_EQ((*r)[2] & 0x80, 0x80);      // QR
      EXPECT_EQ((*r)[3] & 0x0f, *c.rcode);  // RCODE
      EXPECT_EQ((*r)[3] & 0x80, 0);         // RA clear on error responses
    }
  }
}

// Frames and sends the requests on one connection, then reads responses as they come.
asio::awaitable<std::vector<std::uint16_t>> tcp_ids_in_order(std::uint16_t port,
                                                            std::vector<Bytes> requests) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  for (auto& q : requests) {
    std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
    co_await asio::async_write(s, asio::buffer(len), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(q), asio::use_awaitable);
  }
  std::vector<std::uint16_t> ids;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::array<std::uint8_t, 2> len{};
    co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
    Bytes body((len[0] << 8) | len[1]);
    co_await asio::async_read(s, asio::buffer(body), asio::use_awaitable);
    ids.push_back(static_cast<std::uint16_t>((body[0] << 8) | body[1]));
  }
  co_return ids;
}

Bytes query_for(std::uint16_t id, std::string_view name) {
  return *encode_query(id, *DnsName::from_text(name), rrtype::kA, 1232);
}

TEST_F(Listener, AnswersSeveralRequestsOfOneConnectionAtOnce) {
  auto ids = loop.run(tcp_ids_in_order(port, {query_for(1, "slow.example."), query_for(2, "fast.example.")}));
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{2, 1}));  // the fast answer overtakes the slow one
}

// A client with a small receive buffer that sends many requests and reads only after a pause:
// more responses than the server's socket can hold (its send buffer grows to 4 MiB at most),
// so its writes stop part-way and resume, and every response must still arrive whole and in
// order.
TEST_F(Listener, AnswersEveryRequestOfAClientThatReadsLate) {
  constexpr std::size_t kRequests = 120000;
  auto ids = loop.run([](std::uint16_t port) -> asio::awaitable<std::vector<std::uint16_t>> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    Bytes requests;
    for (std::size_t i = 0; i < kRequests; ++i) {
      auto q = *encode_query(static_cast<std::uint16_t>(i), *DnsName::from_text("now.example."), rrtype::kA, 1232);
      requests.push_back(static_cast<std::uint8_t>(q.size() >> 8));
      requests.push_back(static_cast<std::uint8_t>(q.size()));
      requests.insert(requests.end(), q.begin(), q.end());
    }
    auto send = [](tcp::socket& s, Bytes& bytes) -> asio::awaitable<void> {
      co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
    };
    // Reads what has come and splits the frames itself: two reads through the reactor for
    // each response made most of the test's time, which a loaded machine stretched towards
    // ctest's limit.
    auto receive = [](tcp::socket& s) -> asio::awaitable<std::vector<std::uint16_t>> {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
      co_await pause.async_wait(asio::use_awaitable);
      std::vector<std::uint16_t> ids;
      Bytes in(2 + 65535);  // room for the largest frame
      std::size_t have = 0;
      while (ids.size() < kRequests) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(in.data() + have, in.size() - have), kTuple);
        if (ec) break;
        have += n;
        std::size_t used = 0;
        while (have - used >= 2) {
          const std::size_t len = (std::size_t{in[used]} << 8) | in[used + 1];
          if (have - used - 2 < len) break;
          auto parsed = decode_message(std::span(in).subspan(used + 2, len));
          if (!parsed || parsed->answers.size() != 1) co_return ids;
          ids.push_back(parsed->id);
          used += 2 + len;
        }
        std::memmove(in.data(), in.data() + used, have - used);
        have -= used;
      }
      co_return ids;
    };
    co_return co_await (send(s, requests) && receive(s));
  }(port));
  ASSERT_EQ(ids.size(), kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) ASSERT_EQ(ids[i], static_cast<std::uint16_t>(i)) << i;
}

TEST(UdpServer, AnswersEveryDatagramOfABurst) {
  test::IoLoop loop;
  auto sockets = bind_dns_sockets(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(sockets.has_value());
  udp::socket client(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Queued before the server reads at all, so that it finds more than one batch waiting;
  // answers given at once and answers that wait are mixed.
  constexpr std::uint16_t kBurst = 130;
  for (std::uint16_t id = 0; id < kBurst; ++id)
    client.send_to(asio::buffer(query_for(id, id % 3 == 0 ? "fast.example." : "now.example.")), sockets->local);
  DnsServer server(std::make_shared<FixedBackend>());
  server.register_udp(std::move(sockets->udp));
  auto ids = loop.run([](udp::socket& s) -> asio::awaitable<std::set<std::uint16_t>> {
    using namespace asio::experimental::awaitable_operators;
    std::set<std::uint16_t> seen;
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
    Bytes buf(65535);
    while (seen.size() < kBurst) {
      auto r = co_await (s.async_receive(asio::buffer(buf), kTuple) || limit.async_wait(kTuple));
      if (r.index() == 1 || std::get<0>(std::get<0>(r))) break;
      seen.insert(static_cast<std::uint16_t>((buf[0] << 8) | buf[1]));
    }
    co_return seen;
  }(client));
  EXPECT_EQ(ids.size(), kBurst);
  static_cast<void>(loop.run(server.shutdown_gracefully()));  // not what this test checks
}

// A server with the UDP side alone, and a client socket.
class UdpPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sockets = bind_dns_sockets(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(sockets.has_value()) << sockets.error().message();
    to = sockets->local;
    server.emplace(backend);
    server->register_udp(std::move(sockets->udp));
  }
  void TearDown() override {
    // How the shutdown went is not what these tests check.
    if (server) static_cast<void>(loop.run(server->shutdown_gracefully()));
  }

  void send(std::uint16_t id, std::string_view name) { client.send_to(asio::buffer(query_for(id, name)), to); }

  // The ids of the replies that arrive, in order, until `count` came or `limit` passed.
  std::vector<std::uint16_t> replies(std::size_t count, std::chrono::milliseconds limit) {
    return loop.run([](udp::socket& s, std::size_t count, std::chrono::milliseconds limit)
                        -> asio::awaitable<std::vector<std::uint16_t>> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      std::vector<std::uint16_t> ids;
      Bytes buf(65535);
      while (ids.size() < count) {
        auto r = co_await (s.async_receive(asio::buffer(buf), kTuple) || timer.async_wait(kTuple));
        if (r.index() == 1 || std::get<0>(std::get<0>(r))) break;
        ids.push_back(static_cast<std::uint16_t>((buf[0] << 8) | buf[1]));
      }
      co_return ids;
    }(client, count, limit));
  }

  test::IoLoop loop;
  std::shared_ptr<FixedBackend> backend = std::make_shared<FixedBackend>();
  std::optional<DnsServer> server;
  udp::socket client{loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::endpoint to;
};

// The waiting answer is given on the runtime long after its batch was answered and the path
// went back to waiting for the socket: its reply still goes out, and the path serves on.
TEST_F(UdpPathTest, AWaitingAnswerReachesItsClientAfterItsBatch) {
  send(1, "slow.example.");
  for (std::uint16_t id = 2; id <= 11; ++id) send(id, "now.example.");
  EXPECT_EQ(replies(11, std::chrono::seconds(10)),
            (std::vector<std::uint16_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1}));
  send(12, "fast.example.");
  send(13, "now.example.");
  auto later = replies(2, std::chrono::seconds(10));
  EXPECT_EQ(std::set<std::uint16_t>(later.begin(), later.end()), (std::set<std::uint16_t>{12, 13}));
}

// A shutdown stops receiving at once but waits for the answers under way, whose replies still
// reach their clients; nothing is answered after it.
TEST_F(UdpPathTest, ShutdownSendsTheRepliesOfAnswersUnderWay) {
  for (std::uint16_t id = 1; id <= 3; ++id) send(id, "slow.example.");
  ASSERT_TRUE(rt::testing::eventually_blocking([this] {
    std::lock_guard lock(backend->mu);
    return backend->seen.size() == 3;
  }));
  static_cast<void>(loop.run(server->shutdown_gracefully()));  // not what this test checks
  auto ids = replies(3, std::chrono::seconds(2));
  EXPECT_EQ(std::set<std::uint16_t>(ids.begin(), ids.end()), (std::set<std::uint16_t>{1, 2, 3}));
  send(4, "now.example.");
  EXPECT_TRUE(replies(1, std::chrono::milliseconds(300)).empty());
}

// A client that sends without pause keeps the socket from ever being empty; the path still
// notices the stop between its batches.
TEST_F(UdpPathTest, StopsWhileAFloodKeepsItsSocketBusy) {
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> answered{0};
  std::thread flood([&, to = to] {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.non_blocking(true);
    const auto query = query_for(7, "now.example.");
    Bytes reply(512);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int sent = 0; flooding && sent < 5'000'000 && std::chrono::steady_clock::now() < end; ++sent) {
      boost::system::error_code ec;
      s.send_to(asio::buffer(query), to, 0, ec);
      while (s.receive(asio::buffer(reply), 0, ec) > 0 && !ec) ++answered;
    }
  });
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return answered > 1000; }));
  static_cast<void>(loop.run(server->shutdown_gracefully()));  // not what this test checks
  flooding = false;
  flood.join();
}

std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The path's thread ends with a server shut down and destroyed, and with one dropped unstopped
// together with its runtime.
TEST(UdpServer, ItsThreadEndsWithTheServer) {
  const std::size_t before = thread_count();
  {
    test::IoLoop loop;
    const std::size_t loop_threads = thread_count();
    auto serve_once = [&](DnsServer& server) {
      auto sockets = bind_dns_sockets(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      ASSERT_TRUE(sockets.has_value());
      const auto to = sockets->local;
      server.register_udp(std::move(sockets->udp));
      udp::socket client(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      client.send_to(asio::buffer(query_for(1, "fast.example.")), to);
      Bytes reply(512);
      client.receive(asio::buffer(reply));
      EXPECT_GT(thread_count(), loop_threads);
    };
    {
      DnsServer server(std::make_shared<FixedBackend>());
      serve_once(server);
      static_cast<void>(loop.run(server.shutdown_gracefully()));  // not what this test checks
    }
    EXPECT_TRUE(rt::testing::eventually_blocking([&] { return thread_count() == loop_threads; }));
    DnsServer dropped(std::make_shared<FixedBackend>());
    serve_once(dropped);
  }
  EXPECT_EQ(thread_count(), before);
}

class IdleListener : public Listener {
 protected:
  IdleListener() { idle_limit = std::chrono::milliseconds(100); }
};

// Sends one framed query for "now.example." and reads its answer; false when the connection
// ended first.
asio::awaitable<bool> ask(tcp::socket& s, std::uint16_t id) {
  auto q = query_for(id, "now.example.");
  std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
  std::array<asio::const_buffer, 2> out{asio::buffer(len), asio::buffer(q)};
  if (auto [e, n] = co_await asio::async_write(s, out, kTuple); e) co_return false;
  if (auto [e, n] = co_await asio::async_read(s, asio::buffer(len), kTuple); e) co_return false;
  Bytes body((std::size_t{len[0]} << 8) | len[1]);
  auto [e, n] = co_await asio::async_read(s, asio::buffer(body), kTuple);
  co_return !e && body.size() >= 2 && ((body[0] << 8) | body[1]) == id;
}

class CappedListener : public Listener {
 protected:
  CappedListener() { max_connections = 3; }
};

// Past the cap, each new connection sheds the idlest one: the one that made progress longest
// ago, not the oldest.
TEST_F(CappedListener, ANewConnectionShedsTheIdlest) {
  auto alive = loop.run([](std::uint16_t port) -> asio::awaitable<std::vector<bool>> {
    auto ex = co_await asio::this_coro::executor;
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    std::vector<tcp::socket> conns;
    for (int i = 0; i < 3; ++i) {
      conns.emplace_back(ex);
      co_await conns.back().async_connect(at, asio::use_awaitable);
    }
    // Activity in the order 1, 2, 0: connection 1 is then the idlest.
    const std::array<std::uint16_t, 4> order{0, 1, 2, 0};
    for (std::uint16_t i : order) EXPECT_TRUE(co_await ask(conns[i], i));
    conns.emplace_back(ex);
    co_await conns.back().async_connect(at, asio::use_awaitable);
    EXPECT_TRUE(co_await ask(conns.back(), 3));
    std::vector<bool> out;
    for (std::uint16_t i = 0; i < conns.size(); ++i) out.push_back(co_await ask(conns[i], 10 + i));
    co_return out;
  }(port));
  EXPECT_EQ(alive, (std::vector<bool>{true, false, true, true}));
  EXPECT_LE(server->tcp_connections(), 3u);
}

// Throws for every question, whether answered at once or after a wait.
class BrokenBackend : public DnsBackend {
 public:
  bool recursion_available() const override { return false; }
  bool answer_now(const Query& query, ResponseWriter&) override {
    if (query.name.label_count() > 0 && query.name.label(0) == "now") throw std::runtime_error("index broken");
    return false;
  }
  asio::awaitable<DnsAnswer> handle_request(DnsName, std::uint16_t) override {
    throw std::runtime_error("index broken");
    co_return DnsAnswer{};
  }
};

// A failing backend gives SERVFAIL and leaves a trace, without flooding the log.
TEST(BrokenBackend, AnswersServfailAndLogsAnErrorAtMostOnceASecond) {
  test::LogRecorder logs("qel_dns=debug");
  test::IoLoop loop;
  auto sockets = bind_dns_sockets(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(sockets.has_value());
  auto to = sockets->local;
  DnsServer server(std::make_shared<BrokenBackend>());
  server.register_udp(std::move(sockets->udp));
  const auto start = std::chrono::steady_clock::now();
  auto rcodes = loop.run([](udp::endpoint to) -> asio::awaitable<std::vector<int>> {
    udp::socket s(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
    std::vector<int> out;
    Bytes buf(512);
    for (std::uint16_t id = 0; id < 20; ++id) {
      const auto query = query_for(id, id % 2 ? "now.example." : "later.example.");
      co_await s.async_send_to(asio::buffer(query), to, asio::use_awaitable);
      auto n = co_await s.async_receive(asio::buffer(buf), asio::use_awaitable);
      out.push_back(n >= 4 ? buf[3] & 0x0f : -1);
    }
    co_return out;
  }(to));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(rcodes, std::vector<int>(20, 2));
  const auto events = logs.count("DNS backend failed; answered SERVFAIL");
  EXPECT_GE(events, 1u);
  EXPECT_LE(events, 1u + static_cast<std::size_t>(seconds.count()));
  EXPECT_EQ(logs.events().at(0).fields.at("error"), "index broken");
  static_cast<void>(loop.run(server.shutdown_gracefully()));  // not what this test checks
}

TEST_F(IdleListener, ClosesAnIdleConnection) {
  auto ec = loop.run([](std::uint16_t port) -> asio::awaitable<boost::system::error_code> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    std::array<std::uint8_t, 2> len{};
    auto [e, n] = co_await asio::async_read(s, asio::buffer(len), kTuple);
    co_return e;
  }(port));
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(BindDnsSockets, PortZeroPutsUdpAndTcpOnOnePort) {
  test::IoLoop loop;
  auto s = bind_dns_sockets(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->local.port(), 0);
  EXPECT_EQ(s->tcp.local_endpoint().port(), s->local.port());
}

TEST(BindDnsSockets, RetriesPortZeroOnlyWhileTcpFindsThePortInUse) {
  test::IoLoop loop;
  auto any = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  int calls = 0;
  auto in_use = [&](const asio::any_io_executor&, const tcp::endpoint&) -> TcpBound {
    ++calls;
    return std::unexpected(make_error_code(asio::error::address_in_use));
  };
  auto r = bind_dns_sockets(loop.executor(), any, in_use);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(calls, 16);
  EXPECT_NE(r.error().message().find("(os error 98)"), std::string::npos) << r.error().message();

  calls = 0;
  // The third try succeeds whatever else runs meanwhile: a port of its own (another process
  // may hold the TCP twin of the UDP port for real).
  auto twice = [&](const asio::any_io_executor& ex, const tcp::endpoint& at) -> TcpBound {
    if (++calls <= 2) return std::unexpected(make_error_code(asio::error::address_in_use));
    return bind_tcp_listener(ex, tcp::endpoint(at.address(), 0));
  };
  EXPECT_TRUE(bind_dns_sockets(loop.executor(), any, twice).has_value());
  EXPECT_EQ(calls, 3);

  calls = 0;
  auto denied = [&](const asio::any_io_executor&, const tcp::endpoint&) -> TcpBound {
    ++calls;
    return std::unexpected(make_error_code(asio::error::access_denied));
  };
  EXPECT_FALSE(bind_dns_sockets(loop.executor(), any, denied).has_value());
  EXPECT_EQ(calls, 1);
}

TEST(BindDnsSockets, AFixedPortIsTriedOnceAndReleasedOnFailure) {
  test::IoLoop loop;
  auto first = bind_dns_sockets(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first.has_value());
  // UDP side taken.
  EXPECT_FALSE(bind_dns_sockets(loop.executor(), first->local).has_value());

  // TCP side alone taken: the UDP socket bound on the way is closed again.
  auto port = first->local.port();
  first->udp.close();
  auto fixed = udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto r = bind_dns_sockets(loop.executor(), fixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("in use"), std::string::npos) << r.error().message();
  udp::socket again(loop.executor());
  again.open(udp::v4());
  boost::system::error_code ec;
  again.bind(fixed, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(RunDnsListener, EndsWhenTheTokenFires) {
  test::IoLoop loop;
  auto s = bind_dns_sockets(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(s.has_value());
  DnsServer server(std::make_shared<FixedBackend>());
  server.register_udp(std::move(s->udp));
  server.register_tcp(std::move(s->tcp));
  rt::CancellationToken token;
  token.cancel();
  loop.run(run_dns_listener(std::move(server), token, "test listener"));
}

}  // namespace
}  // namespace qel::dns
