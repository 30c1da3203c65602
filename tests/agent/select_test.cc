/*
 * Checks how a server URL becomes a transport choice, at three levels. Selection runs against
 * scripted probe outcomes and waits that return at once, so retries, backoff and cancellation are
 * tested without real time passing. Ping classification is a plain table from a reply or a gRPC
 * status to a verdict. The probe itself then runs against real loopback sockets with a scripted
 * ping. Both coroutine helpers drive a private io_context to completion, so each call is
 * synchronous for the test.
 */
#include "agent/transport/select.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ProbeOutcome::Kind;

// The midpoint of the 64-bit range leaves each backoff delay unscaled, so tests can compare waits
// exactly.
class MiddleRandom final : public RandomSource {
 public:
  std::uint64_t next_u64() override { return 1ULL << 63; }  // factor 1.0
};

// Scripted probe outcomes and instant waits that record their delays.
struct Script {
  // Taken from the front, one per probe; a test must supply at least as many as it expects probes,
  // since front() on an empty deque is undefined.
  std::deque<ProbeOutcome> outcomes;
  int probes = 0;
  std::vector<std::chrono::nanoseconds> waits;
  bool cancelled = false;
  // The default -1 never equals the number of waits, so the token does not fire.
  int cancel_after_waits = -1;  // the token fires during this wait

  // The lambdas capture this, so the Script must stay in place until the coroutine has finished.
  SelectionSteps steps() {
    return {
        .probe = [this]() -> asio::awaitable<ProbeOutcome> {
          ++probes;
          auto o = outcomes.front();
          outcomes.pop_front();
          co_return o;
        },
        .is_cancelled = [this] { return cancelled; },
        .wait = [this](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
          waits.push_back(d);
          // Counted after the push, so the cancelled wait is recorded too: with 7, the seventh
          // wait is stored and then returns false.
          if (static_cast<int>(waits.size()) == cancel_after_waits) cancelled = true;
          co_return !cancelled;
        },
    };
  }
};

// The target and steps are locals, which is enough because io.run() returns only after the
// coroutine ends. An empty result means selection was cancelled; get() rethrows anything the
// coroutine threw.
std::optional<Selection> select(const std::string& url, Backoff& backoff, Script& script) {
  asio::io_context io;
  auto target = parse_server_url(url);
  EXPECT_TRUE(target);
  auto steps = script.steps();
  auto future = asio::co_spawn(io, select_transport(*target, backoff, steps), asio::use_future);
  io.run();
  return future.get();
}

TEST(SelectTransport, Outcomes) {
  const struct {
    std::string url;
    std::vector<ProbeOutcome> outcomes;
    Transport transport;
    std::string reason;
    int probes;
  } cases[] = {
      {"wss://h.example", {}, Transport::WebSocketTunnel, "named by --server", 0},
      {"ws://h.example", {}, Transport::WebSocketTunnel, "named by --server", 0},
      {"https://h.example", {{Kind::Native, ""}}, Transport::NativeGrpc, "probe succeeded", 1},
      {"http://h.example",
       {{Kind::Unreachable, "connect h.example:80: Connection refused"},
        {Kind::Unreachable, "no reply within 10s"},
        {Kind::Tunnel, "Unimplemented: x"}},
       Transport::WebSocketTunnel,
       "probe failed: Unimplemented: x",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    MiddleRandom random;
    Backoff backoff(1s, 30s, random);
    Script script;
    script.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
    auto s = select(c.url, backoff, script);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->transport, c.transport);
    EXPECT_EQ(s->reason, c.reason);
    EXPECT_EQ(script.probes, c.probes);
    // The http row waits twice, so without the reset its delay would have grown past 1s.
    EXPECT_EQ(backoff.current(), 1s);  // reset after the selection
  }
}

TEST(SelectTransport, RetriesWithBackoffUntilCancelled) {
  MiddleRandom random;
  Backoff backoff(1s, 30s, random);
  Script script;
  // One more outcome than the seven expected probes, so a surplus probe shows up as a wrong count
  // instead of reading an empty deque.
  script.outcomes.assign(8, {Kind::Unreachable, "connect h:1: Connection refused"});
  script.cancel_after_waits = 7;
  EXPECT_FALSE(select("http://h:1", backoff, script));
  EXPECT_EQ(script.probes, 7);  // no attempt after the cancelled wait
  // Doubling 16s would give 32s, which the 30s limit caps.
  EXPECT_EQ(script.waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
}

TEST(SelectTransport, CancelledBeforeTheFirstAttempt) {
  Backoff backoff(1s, 30s);
  Script script;
  script.cancelled = true;
  EXPECT_FALSE(select("https://h", backoff, script));
  EXPECT_EQ(script.probes, 0);
  // A URL naming the tunnel needs no probe and still selects.
  EXPECT_TRUE(select("wss://h", backoff, script));
}

TEST(ClassifyPing, Verdicts) {
  const std::string mapped = "grpc-status header missing, mapped from HTTP status code ";
  const struct {
    PingResult ping;
    ProbeOutcome outcome;
  } cases[] = {
      {PingResult("pong"), {Kind::Native, ""}},
      {PingResult(""), {Kind::Tunnel, "probe reply carried an empty body"}},
      {std::unexpected(PingFailure{12, mapped + "404"}),
       {Kind::Tunnel, "Unimplemented: " + mapped + "404"}},
      {std::unexpected(PingFailure{14, mapped + "502"}),
       {Kind::Unreachable, "Unavailable: " + mapped + "502"}},
      {std::unexpected(PingFailure{16, "no token"}), {Kind::Tunnel, "Unauthenticated: no token"}},
      {std::unexpected(PingFailure{4, "Deadline Exceeded"}),
       {Kind::Unreachable, "DeadlineExceeded: Deadline Exceeded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.text);
    EXPECT_EQ(classify_ping(c.ping), c.outcome);
  }
  EXPECT_EQ(no_reply_within(10s).text, "no reply within 10s");
}

}  // namespace
}  // namespace qel::agent

namespace qel::agent {
namespace {

ProbeOutcome probe(const std::string& url, std::chrono::nanoseconds limit, const PingCall& ping) {
  asio::io_context io;
  auto target = parse_server_url(url);
  EXPECT_TRUE(target);
  auto future = asio::co_spawn(io, probe_transport(*target, limit, ping), asio::use_future);
  io.run();
  return future.get();
}

TEST(ProbeTransport, ConnectionCheckDecidesBeforeThePing) {
  bool pinged = false;
  PingCall ping = [&](std::shared_ptr<grpc::Channel>) -> asio::awaitable<PingResult> {
    pinged = true;
    co_return PingResult("pong");
  };
  // Port 1 on loopback refuses.
  auto refused = probe("http://127.0.0.1:1", 10s, ping);
  EXPECT_EQ(refused.kind, Kind::Unreachable);
  EXPECT_NE(refused.text.find("connect 127.0.0.1:1: Connection refused"), std::string::npos)
      << refused.text;
  // The .invalid top-level domain is reserved and never resolves, so this covers a name lookup
  // failure.
  EXPECT_EQ(probe("http://no-such-host.invalid", 10s, ping).kind, Kind::Unreachable);
  EXPECT_FALSE(pinged);
}

TEST(ProbeTransport, SilentServerGivesNoReplyWithinLimit) {
  asio::io_context server_io;
  // Port 0 picks a free port. Nothing accepts, but the kernel completes connections to a listening
  // socket, so the connection check passes and the ping is reached.
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  auto url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  PingCall never = [](std::shared_ptr<grpc::Channel>) -> asio::awaitable<PingResult> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return PingResult("");
  };
  // The limit must also end the pending ping, or io.run() would stay blocked on its one-hour
  // timer.
  auto outcome = probe(url, 50ms, never);
  // The text counts whole seconds, so 50ms prints as 0s.
  EXPECT_EQ(outcome, (ProbeOutcome{Kind::Unreachable, "no reply within 0s"}));
}

}  // namespace
}  // namespace qel::agent
