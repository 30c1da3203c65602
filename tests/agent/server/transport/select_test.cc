#include "agent/server/transport/select.h"

#include <gtest/gtest.h>

#include <deque>

#include "rt/cancel.h"
#include "tests/support/event_recorder.h"
#include "tests/support/fixed_random.h"
#include "tests/support/io_thread.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ProbeOutcome::Kind;

constexpr std::string_view kWarn = "WARN server unreachable during transport probe; retrying";
constexpr std::string_view kSelected = "INFO agent transport selected for this process";

// Scripted probe outcomes and instant waits that record their delays.
struct Script {
  std::deque<ProbeOutcome> outcomes;
  int probes = 0;
  std::vector<std::chrono::nanoseconds> waits;
  bool cancelled = false;
  int cancel_after_waits = -1;  // the token fires during this wait
  int cancel_during_probe = -1;  // ... or while this probe runs

  SelectionSteps steps() {
    return {
        .probe = [this]() -> asio::awaitable<ProbeOutcome> {
          if (++probes == cancel_during_probe) cancelled = true;
          auto o = outcomes.front();
          outcomes.pop_front();
          co_return o;
        },
        .is_cancelled = [this] { return cancelled; },
        .wait = [this](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
          waits.push_back(d);
          if (static_cast<int>(waits.size()) == cancel_after_waits) cancelled = true;
          co_return !cancelled;
        },
    };
  }
};

std::optional<Selection> select(const std::string& url, rt::Backoff& backoff, Script& script) {
  auto target = parse_server_url(url);
  EXPECT_TRUE(target);
  auto steps = script.steps();
  test::IoThread io;
  return io.run(select_transport(*target, backoff, steps));
}

TEST(SelectTransport, OutcomesAndTheirEvents) {
  const std::string selected = std::string(kSelected);
  const std::string warn = std::string(kWarn);
  const struct {
    std::string url;
    std::vector<ProbeOutcome> outcomes;
    Transport transport;
    std::string reason;
    std::vector<std::string> events;
  } cases[] = {
      {"wss://h.example",
       {},
       Transport::WebSocketTunnel,
       "named by --server",
       {selected + " transport=websocket-tunnel reason=named by --server"}},
      {"ws://h.example",
       {},
       Transport::WebSocketTunnel,
       "named by --server",
       {selected + " transport=websocket-tunnel reason=named by --server"}},
      {"https://h.example",
       {{Kind::Native, ""}},
       Transport::NativeGrpc,
       "probe succeeded",
       {selected + " transport=native-grpc reason=probe succeeded"}},
      {"http://h.example",
       {{Kind::Unreachable, "connect h.example:80: Connection refused"},
        {Kind::Unreachable, "no reply within 10s"},
        {Kind::Tunnel, "Unimplemented: x"}},
       Transport::WebSocketTunnel,
       "probe failed: Unimplemented: x",
       {warn + " error=connect h.example:80: Connection refused retrying_in=1.0s",
        warn + " error=no reply within 10s retrying_in=2.0s",
        selected + " transport=websocket-tunnel reason=probe failed: Unimplemented: x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [log, scope] = test::EventRecorder::install("off,qel_agent=info");
    test::MidpointRandom random;
    rt::Backoff backoff(1s, 30s, random);
    Script script;
    script.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
    auto s = select(c.url, backoff, script);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->transport, c.transport);
    EXPECT_EQ(s->reason, c.reason);
    EXPECT_EQ(script.probes, static_cast<int>(c.outcomes.size()));
    EXPECT_EQ(backoff.current(), 1s);  // set back after the selection
    EXPECT_EQ(backoff.max(), 30s);
    EXPECT_EQ(log->lines(), c.events);
  }
}

TEST(SelectTransport, RetriesWithBackoffUntilCancelled) {
  test::MidpointRandom random;
  rt::Backoff backoff(1s, 30s, random);
  Script script;
  script.outcomes.assign(8, {Kind::Unreachable, "connect h:1: Connection refused"});
  script.cancel_after_waits = 7;
  EXPECT_FALSE(select("http://h:1", backoff, script));
  EXPECT_EQ(script.probes, 7);  // no attempt after the cancelled wait
  EXPECT_EQ(script.waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
}

TEST(SelectTransport, CancelledBeforeTheFirstAttempt) {
  rt::Backoff backoff(1s, 30s);
  Script script;
  script.cancelled = true;
  EXPECT_FALSE(select("https://h", backoff, script));
  EXPECT_EQ(script.probes, 0);
  // A URL naming the tunnel needs no probe and still selects.
  EXPECT_TRUE(select("wss://h", backoff, script));
}

// A Ping in flight is not interrupted: a decisive outcome still selects, an unreachable one
// ends at the following wait, which returns at once.
TEST(SelectTransport, CancelledDuringAProbe) {
  const struct {
    ProbeOutcome outcome;
    bool selects;
  } cases[] = {
      {{Kind::Native, ""}, true},
      {{Kind::Tunnel, "Unimplemented: x"}, true},
      {{Kind::Unreachable, "no reply within 10s"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.text);
    rt::Backoff backoff(1s, 30s);
    Script script;
    script.outcomes.assign(2, c.outcome);
    script.cancel_during_probe = 1;
    EXPECT_EQ(select("http://h", backoff, script).has_value(), c.selects);
    EXPECT_EQ(script.probes, 1);
  }
}

// The real probe against a refused port, the real wait and the runtime token, cancelled while
// the retry is being announced: the wait ends at once and no second attempt is made.
TEST(SelectTransport, RuntimeTokenEndsTheWaitAfterARefusedProbe) {
  rt::CancellationToken token;
  auto [log, scope] = test::EventRecorder::install("off,qel_agent=info", [token](const auto& e) {
    if (e.level == log::LogLevel::Warn) token.cancel();
  });
  auto target = parse_server_url("http://127.0.0.1:1");
  ASSERT_TRUE(target);
  rt::Backoff backoff(1s, 30s);
  test::IoThread io;
  EXPECT_FALSE(io.run(select_transport(*target, backoff, token)));
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix =
      std::string(kWarn) + " error=connect 127.0.0.1:1: Connection refused retrying_in=";
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  ASSERT_TRUE(lines[0].ends_with("s"));
  double delay = std::stod(lines[0].substr(prefix.size()));
  EXPECT_GE(delay, 0.75);  // one decimal of a delay in [0.75 s, 1.25 s)
  EXPECT_LE(delay, 1.25);
  EXPECT_EQ(backoff.current(), 2s);  // advanced, not set back: nothing was selected
}

TEST(ClassifyPing, Verdicts) {
  const std::string mapped = "grpc-status header missing, mapped from HTTP status code ";
  auto status = [](StatusCode code, std::string message) -> CallResult<std::string> {
    return std::unexpected(CallStatus{code, std::move(message), {}});
  };
  const struct {
    CallResult<std::string> pong;
    ProbeOutcome outcome;
  } cases[] = {
      {"pong", {Kind::Native, ""}},
      {"", {Kind::Tunnel, "probe reply carried an empty body"}},
      {status(StatusCode::Unimplemented, mapped + "404"),
       {Kind::Tunnel, "Unimplemented: " + mapped + "404"}},
      {status(StatusCode::Unavailable, mapped + "502"),
       {Kind::Unreachable, "Unavailable: " + mapped + "502"}},
      {status(StatusCode::Unauthenticated, "no token"),
       {Kind::Tunnel, "Unauthenticated: no token"}},
      {status(StatusCode::Unavailable, "draining"), {Kind::Tunnel, "Unavailable: draining"}},
      {status(StatusCode::DeadlineExceeded, "Deadline Exceeded"),
       {Kind::Unreachable, "DeadlineExceeded: Deadline Exceeded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.text);
    EXPECT_EQ(classify_ping(c.pong), c.outcome);
  }
  EXPECT_EQ(no_reply_within(10s).text, "no reply within 10s");
}

}  // namespace
}  // namespace qel::agent
