/*
 * Checks DNS query forwarding, and the listener in front of it, against a real dnsmasq and against
 * upstreams that reply from a fixed script. The Forward fixture runs one query at a time to its
 * end on an I/O loop and hands the test the resulting answer, so a test sets up its upstreams,
 * asks, then looks at the answer, the query counts and the log. A test that uses dnsmasq calls
 * wait_ready first, because the process comes up in the background and may be started again on
 * another port. The log recorder gathers lines across steps, so take() is also what separates one
 * step from the next.
 */
#include "agent/resolver/forward.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include "agent/resolver/dns_listener.h"
#include "agent/resolver/resolver.h"
#include "tests/support/child_process.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_recorder.h"
#include "tests/support/ports.h"

extern char** environ;

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// dnsmasq on a loopback port as a real upstream: "fwd.test" has an A record, "nx.test" does
// not exist, "big.test" has TXT records too large for one 1232-byte datagram.
class Dnsmasq {
 public:
  Dnsmasq() { start(); }
  // A port that was free a moment ago may be taken by the time dnsmasq binds it (tests run in
  // parallel): then it exits, and is started again on another.
  void start() {
    // Picked anew on each start, so an endpoint() read before a restart no longer names the
    // running process.
    port_ = test::free_udp_port();
    // With -k dnsmasq stays in the foreground, so the spawned pid is the server itself and the
    // kill and waitpid below reach it. The empty configuration, --no-resolv and --no-hosts keep
    // the machine's own DNS setup out of the answers. An --address entry without an address, as
    // for nx.test, gives NXDOMAIN for names below it too.
    std::vector<std::string> args{"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                  "--listen-address=127.0.0.1", "--bind-interfaces",
                                  "--port=" + std::to_string(port_), "--user=root", "--pid-file=",
                                  "--address=/fwd.test/10.1.2.3", "--address=/nx.test/"};
    // Eight different strings of 200 bytes, from all 'a' to all 'h': 1600 bytes of text alone,
    // past the 1232 of one datagram.
    for (int i = 0; i < 8; ++i)
      args.push_back("--txt-record=big.test," + std::string(200, static_cast<char>('a' + i)));
    // These pointers lead into the strings of args, which must stay unchanged until the spawn call
    // returns; the null pointer ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn leaves the pid unspecified, so it is set to -1, the value that started(),
    // exited() and the destructor take for "no process".
    if (posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  // Waiting after the signal reaps the child, so no zombie stays and its port is free again once
  // the destructor returns.
  ~Dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Also reaps the process: waitpid with WNOHANG gives 0 while it runs and its pid once it has
  // ended. The pid is then forgotten, because the kernel may reuse it and the destructor would
  // signal a stranger. A spawn that failed counts as exited, so wait_ready tries it again.
  bool exited() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  udp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }
  bool started() const { return pid_ > 0; }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A UDP upstream that answers each query by a script: what it sends back for it.
enum class Reply { Silent, WrongId, WrongQuestion, NotResponse, Garbage, Answer, Truncated };

// Receives a single query and plays the whole script in reply to it: {WrongId, Answer} sends two
// datagrams for the same query. queries() is therefore 0 or 1, and a test that needs another reply
// makes another upstream.
class ScriptedUpstream {
 public:
  // The socket is bound here, before the coroutine runs, so endpoint() holds the port the kernel
  // chose as soon as the constructor returns. The coroutine shares ownership of the socket and the
  // counter and may end later than this object.
  ScriptedUpstream(asio::any_io_executor ex, std::vector<Reply> script)
      : sock_(std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    asio::co_spawn(ex, serve(sock_, std::move(script), queries_), asio::detached);
  }
  ~ScriptedUpstream() { sock_->close(); }
  udp::endpoint endpoint() const { return sock_->local_endpoint(); }
  int queries() const { return *queries_; }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<udp::socket> sock, std::vector<Reply> script,
                                     std::shared_ptr<std::atomic<int>> queries) {
    dns::Bytes buf(65535);
    udp::endpoint peer;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), peer,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counted before a reply goes out, so a test that already holds the answer also sees the
    // count. It is atomic because the loop's threads write it while the test thread reads it.
    ++*queries;
    buf.resize(n);
    auto request = *dns::parse_dns_request(buf);
    for (auto reply : script) {
      dns::DnsAnswer answer = dns::answer_with_records(
          {dns::DnsRecord{request.question->name, dns::rrtype::kA, dns::rrclass::kIn, 30,
                          std::string{10, 9, 9, 9}}},
          {});
      answer.authoritative = false;
      // Only the flag changes; the record stays in the reply, and
      // KeepsTruncationWhenTheTcpRepeatFails counts on finding it there.
      answer.truncated = reply == Reply::Truncated;
      auto out = dns::encode_response(request, {.rcode = dns::Rcode::NoError}, &answer, 1232);
      if (reply == Reply::Silent) continue;
      // The ID is the first two bytes of the message; flipping all bits of the second one gives a
      // different ID for any query.
      if (reply == Reply::WrongId) out[1] ^= 0xff;
      if (reply == Reply::NotResponse) out[2] &= 0x7f;  // QR clear
      if (reply == Reply::WrongQuestion) {
        // Keeps the ID and changes only the name in the question, so nothing but a comparison of
        // the question can tell this reply from the right one.
        auto other = request;
        other.wire_qname = dns::DnsName::from_text("evil.test")->to_wire();
        out = dns::encode_response(other, {.rcode = dns::Rcode::NoError}, &answer, 1232);
      }
      // Three bytes are shorter than the 12-byte DNS header, so no message can be decoded from
      // them.
      if (reply == Reply::Garbage) out = {1, 2, 3};
      // The error comes back in the tuple and is dropped: a failed send does not stop the rest of
      // the script.
      co_await sock->async_send_to(asio::buffer(out), peer, asio::as_tuple(asio::use_awaitable));
    }
  }
  std::shared_ptr<udp::socket> sock_;
  std::shared_ptr<std::atomic<int>> queries_ = std::make_shared<std::atomic<int>>(0);
};

// Each lookup through this fails at once as transient, so a Resolver can be built without a server
// behind it.
std::shared_ptr<OrgNames> no_org_names() {
  return std::make_shared<OrgNames>([](std::string, std::string) -> asio::awaitable<OrgStateResult> {
    co_return std::unexpected(OrgLookupError::Transient);
  });
}

class Forward : public ::testing::Test {
 protected:
  // Blocks the test thread until the query is over; the scripted upstreams run on the loop
  // meanwhile. The name must be valid DNS text, as the parse result is used unchecked.
  dns::DnsAnswer ask(std::vector<udp::endpoint> upstreams, std::string_view name, std::uint16_t type,
                     ForwardLimits limits = {}) {
    return loop.run(forward_query(std::move(upstreams), *dns::DnsName::from_text(name), type, limits));
  }
  // Waits until dnsmasq answers (it starts in the background).
  void wait_ready(Dnsmasq& d) {
    ASSERT_TRUE(d.started());
    // The first try comes without a pause, the others 50 ms apart: about 10 s of pauses in all,
    // plus the time the queries take.
    for (int i = 0; i < 200; ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      // Has to come before the query: a restart changes the port, and endpoint() is read afresh
      // just below.
      if (d.exited()) d.start();
      if (ask({d.endpoint()}, "fwd.test", dns::rrtype::kA, {200ms, 200ms}).rcode == dns::Rcode::NoError) return;
    }
    FAIL() << "dnsmasq did not answer";
  }
  // Declared ahead of the loop, it is also destroyed after it, so lines logged while the loop
  // shuts down still have a recorder.
  test::LogRecorder logs{"qel_agent::resolver=debug"};  // before the loop's threads start
  test::IoLoop loop;
};

TEST_F(Forward, PassesOnTheAnswersOfARealUpstream) {
  Dnsmasq upstream;
  wait_ready(upstream);
  auto a = ask({upstream.endpoint()}, "fwd.test", dns::rrtype::kA);
  EXPECT_EQ(a.rcode, dns::Rcode::NoError);
  // A forwarded answer is not the agent's own, unlike the SERVFAIL and REFUSED it makes itself,
  // which the next test expects to be authoritative.
  EXPECT_FALSE(a.authoritative);
  ASSERT_EQ(a.answers.size(), 1u);
  EXPECT_EQ(a.answers[0].rdata, (std::string{10, 1, 2, 3}));
  // An OPT record belongs to the exchange between two neighbours, so the upstream's must not be
  // passed on as if it were data.
  for (const auto& r : a.additionals) EXPECT_NE(r.type, dns::rrtype::kOpt);

  auto nx = ask({upstream.endpoint()}, "x.nx.test", dns::rrtype::kA);
  EXPECT_EQ(nx.rcode, dns::Rcode::NxDomain);

  // Too large for UDP: dnsmasq sets TC, the question is repeated over TCP.
  auto big = ask({upstream.endpoint()}, "big.test", dns::rrtype::kTxt);
  EXPECT_EQ(big.rcode, dns::Rcode::NoError);
  EXPECT_EQ(big.answers.size(), 8u);
  EXPECT_FALSE(big.truncated);
}

TEST_F(Forward, MovesOnFromSilentUpstreamsAndFailsWhenNobodyAnswers) {
  Dnsmasq upstream;
  wait_ready(upstream);
  ScriptedUpstream silent(loop.executor(), {Reply::Silent});
  // Drops the lines wait_ready may have caused with queries that timed out before dnsmasq was up;
  // the exact comparison below would fail on them.
  logs.take();
  // The silent upstream costs the whole limit; the limit must still be one a loaded machine's
  // dnsmasq never misses.
  auto a = ask({silent.endpoint(), upstream.endpoint()}, "fwd.test", dns::rrtype::kA, {2s, 2s});
  EXPECT_EQ(a.rcode, dns::Rcode::NoError);
  EXPECT_EQ(silent.queries(), 1);
  auto timed_out = "debug qel_agent::resolver forwarded query timed out upstream=" +
                   dns::endpoint_text(silent.endpoint());
  EXPECT_EQ(logs.take(), std::vector<std::string>{timed_out});

  // A new upstream, because the first one has used up its only query. With nobody left to ask, a
  // second log line follows the timeout.
  ScriptedUpstream silent2(loop.executor(), {Reply::Silent});
  auto none = ask({silent2.endpoint()}, "fwd.test", dns::rrtype::kA, {2s, 2s});
  EXPECT_EQ(none.rcode, dns::Rcode::ServFail);
  EXPECT_TRUE(none.authoritative);
  EXPECT_EQ(logs.take(),
            (std::vector<std::string>{
                "debug qel_agent::resolver forwarded query timed out upstream=" +
                    dns::endpoint_text(silent2.endpoint()),
                "debug qel_agent::resolver no upstream answered a forwarded query name=fwd.test."}));

  // An empty list is a different case from upstreams that fail: REFUSED instead of SERVFAIL.
  auto empty = ask({}, "fwd.test", dns::rrtype::kA);
  EXPECT_EQ(empty.rcode, dns::Rcode::Refused);
  EXPECT_TRUE(empty.authoritative);
  EXPECT_EQ(logs.take(), std::vector<std::string>{});  // nothing tried, nothing logged
}

// NXDOMAIN is a full answer and not a failure. Going on to the second upstream would replace it
// with that one's address record.
TEST_F(Forward, AnUpstreamAnswerEndsTheSearch) {
  Dnsmasq upstream;
  wait_ready(upstream);
  ScriptedUpstream second(loop.executor(), {Reply::Answer});
  auto nx = ask({upstream.endpoint(), second.endpoint()}, "x.nx.test", dns::rrtype::kA);
  EXPECT_EQ(nx.rcode, dns::Rcode::NxDomain);
  EXPECT_EQ(second.queries(), 0);
}

// The three bad datagrams come ahead of the right one, from the right address. Since this is the
// only upstream, giving up on it at the first bad datagram would end in SERVFAIL; the query has to
// go on waiting instead.
TEST_F(Forward, IgnoresDatagramsThatDoNotAnswerTheQuery) {
  ScriptedUpstream spoofed(loop.executor(), {Reply::WrongId, Reply::WrongQuestion, Reply::NotResponse, Reply::Answer});
  auto a = ask({spoofed.endpoint()}, "host.test", dns::rrtype::kA, {10s, 10s});
  EXPECT_EQ(a.rcode, dns::Rcode::NoError);
  ASSERT_EQ(a.answers.size(), 1u);
  EXPECT_EQ(a.answers[0].rdata, (std::string{10, 9, 9, 9}));
}

TEST_F(Forward, SkipsAnUpstreamWhoseAnswerDoesNotDecode) {
  ScriptedUpstream garbage(loop.executor(), {Reply::Garbage});
  ScriptedUpstream good(loop.executor(), {Reply::Answer});
  // The limit is far away: only skipping at once lets the second upstream answer promptly.
  auto a = ask({garbage.endpoint(), good.endpoint()}, "host.test", dns::rrtype::kA, {1h, 1h});
  EXPECT_EQ(a.rcode, dns::Rcode::NoError);
  EXPECT_EQ(good.queries(), 1);
  EXPECT_EQ(logs.take(), std::vector<std::string>{});  // only timeouts are logged
}

// Answers one framed TCP query with a response that carries another ID.
asio::awaitable<void> answer_tcp_with_wrong_id(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::array<std::uint8_t, 2> len{};
  co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
  // DNS over TCP puts a two-byte length, high byte first, ahead of each message: bytes 1 and 2
  // mean 1 * 256 + 2 = 258.
  dns::Bytes query((std::size_t{len[0]} << 8) | len[1]);
  co_await asio::async_read(s, asio::buffer(query), asio::use_awaitable);
  auto request = *dns::parse_dns_request(query);
  auto answer = dns::answer_with_records({}, {});
  auto out = dns::encode_response(request, {.rcode = dns::Rcode::NoError}, &answer, 65535);
  out[1] ^= 0xff;
  // The casts keep the low eight bits, so a size of 300 becomes 1 and 44.
  len = {static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size())};
  co_await asio::async_write(s, asio::buffer(len), asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
}

// Takes the TCP port of the upstream's number for the test: bound without listening (and
// without SO_REUSEADDR, so no other socket can bind it meanwhile) a connection is refused;
// listening it answers with another ID. False when another socket holds the port already.
bool take_tcp_port(asio::any_io_executor ex, udp::endpoint at, bool listening,
                   std::optional<asio::ip::tcp::socket>& closed,
                   std::shared_ptr<asio::ip::tcp::acceptor>& acceptor) {
  const asio::ip::tcp::endpoint tcp_at(at.address(), at.port());
  if (listening) {
    auto bound = dns::bind_tcp_listener(ex, tcp_at);
    if (!bound) return false;
    acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(*bound));
    // The coroutine and the caller share the acceptor, so the caller can close it while an accept
    // is still pending.
    asio::co_spawn(ex, answer_tcp_with_wrong_id(acceptor), asio::detached);
    return true;
  }
  // Replaces the socket of an earlier try, which closes it and gives up its port.
  closed.emplace(ex, asio::ip::tcp::v4());
  boost::system::error_code ec;
  closed->bind(tcp_at, ec);
  return !ec;
}

TEST_F(Forward, KeepsTruncationWhenTheTcpRepeatFails) {
  for (bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "TCP answer with another ID" : "TCP refused");
    std::optional<ScriptedUpstream> truncating;
    std::optional<asio::ip::tcp::socket> closed;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    // The kernel picks the UDP port without regard to TCP, so the same TCP number may be in use.
    // Each try takes a new UDP port; after a failed one the upstream is reset, so an empty
    // optional after the loop means that all 50 failed.
    for (int tries = 0; tries < 50; ++tries) {
      truncating.emplace(loop.executor(), std::vector<Reply>{Reply::Truncated});
      if (take_tcp_port(loop.executor(), truncating->endpoint(), listening, closed, acceptor)) {
        break;
      }
      truncating.reset();
    }
    ASSERT_TRUE(truncating.has_value()) << "no UDP port whose TCP twin was free";
    // Both failures of the TCP repeat are prompt: the limits only bound a broken run.
    auto a = ask({truncating->endpoint()}, "host.test", dns::rrtype::kA, {20s, 20s});
    // When TCP brings nothing usable, the UDP answer is passed on as it came, records and flag, so
    // the client still learns that more exists.
    EXPECT_EQ(a.answers.size(), 1u);  // the records of the truncated answer
    EXPECT_TRUE(a.truncated);
    if (acceptor) {
      // Set only in the listening run. Closing it on the loop also ends an accept left pending if
      // no TCP connection came.
      loop.run([](auto acc) -> asio::awaitable<void> { acc->close(); co_return; }(acceptor));
    }
  }
}

TEST_F(Forward, TheStartedListenerServesDigOverUdpAndTcp) {
  Dnsmasq upstream;
  wait_ready(upstream);
  Upstreams list;
  auto resolver = std::make_shared<Resolver>(ResolverStore(), list, no_org_names());
  rt::CancellationToken token;
  auto bound = start_dns_listener(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                  resolver, token.child());
  ASSERT_TRUE(bound.has_value());
  // With a single try per run, a lost or late answer shows as a failure and is not hidden by a
  // repeat.
  auto dig = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(bound->port()), "+tries=1",
                                  "+time=20", "fwd.test", "A"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::run_process(argv).out;
  };
  // No upstreams yet: REFUSED, authoritative, no recursion.
  auto refused = dig({});
  EXPECT_NE(refused.find("status: REFUSED"), std::string::npos) << refused;
  EXPECT_NE(refused.find("flags: qr aa rd;"), std::string::npos) << refused;

  // The listener is already running: the new list must take effect without a restart. The flags
  // then change from aa to ra, as the answer is now a forwarded one.
  resolver->set_upstreams({upstream.endpoint()});
  auto out = dig({});
  EXPECT_NE(out.find("10.1.2.3"), std::string::npos) << out;
  EXPECT_NE(out.find("flags: qr rd ra;"), std::string::npos) << out;
  auto tcp = dig({"+tcp"});
  EXPECT_NE(tcp.find("10.1.2.3"), std::string::npos) << tcp;
  token.cancel();
}

// The socket holds its port for the whole test, so the listener cannot bind it. The failure must
// come back as an empty result, not as an exception or an exit.
TEST(DnsListenerStart, ReportsABindFailureAndRunsOn) {
  test::IoLoop loop;
  udp::socket taken(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto resolver = std::make_shared<Resolver>(ResolverStore(), Upstreams(), no_org_names());
  EXPECT_FALSE(start_dns_listener(loop.executor(), taken.local_endpoint(), resolver, rt::CancellationToken())
                   .has_value());
}

}  // namespace
}  // namespace qel::agent
