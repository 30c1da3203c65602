/*
 * Runs the agent's session loop against a test server: enroll if no node id is stored, Connect,
 * heartbeats with a channel task beside them, and Disconnect on cancellation. The loop runs on the
 * thread of io_ and yields its outcome through a future, while the test thread scripts replies,
 * waits for calls or log messages, and cancels. Enrollment, the channel task and power-off are
 * hooks supplied by the fixture. Settings are copied into the context by start(), so a test sets
 * them first; cancel_ is shared with the running loop and needs a new token for another run.
 */
#include "agent/session/session_loop.h"

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <future>
#include <mutex>

#include "agent/node/state.h"
#include "proto/agent.pb.h"
#include "rt/time.h"
#include "tests/support/agent_server.h"
#include "tests/support/eventually.h"
#include "tests/support/fixed_random.h"
#include "tests/support/io_thread.h"
#include "tests/support/log_recorder.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::eventually_blocking;
using test::AgentTestServer;
using test::ReceivedCall;
using test::Reply;
using Outcome = Expected<void, AgentError>;

constexpr std::int64_t kServerTime = 1'900'000'000;

// Every draw gives the factor 1.0 exactly, so backoff delays are their nominal values.
// Stands in for the channel supervisor: keeps one OpenChannel stream open after another and
// wakes the heartbeat on a Terminate frame.
asio::awaitable<void> test_supervisor(AgentServiceClient client,
                                      std::shared_ptr<rt::Notify> wake) {
  // Has no end of its own; the loop under test is expected to abort the task.
  for (;;) {
    auto stream = co_await client.open_channel();
    while (stream) {
      auto frame = co_await stream->read();
      // A read error and a regular end of the stream are treated alike: this stream is dropped and
      // another is opened.
      if (!frame || !*frame) break;
      if ((*frame)->has_terminate()) wake->notify_one();
    }
    // Keeps a server that refuses the call from being asked in a tight loop.
    co_await rt::sleep_for(5ms);
  }
}

// The interval counts in the loop's own seconds, which timings_.second shortens to 25 ms.
Reply connected(std::string session, std::string summary, std::uint64_t interval) {
  v1::ConnectResponse r;
  r.set_session(std::move(session));
  r.set_summary_json(std::move(summary));
  r.set_heartbeat_interval_secs(interval);
  return Reply::ok(r);
}

// The defaults describe a beat that changes nothing: no termination and request version 0.
Reply beat(bool terminate = false, std::uint64_t request_version = 0) {
  v1::HeartbeatResponse r;
  r.set_terminate(terminate);
  r.set_request_version(request_version);
  return Reply::ok(r);
}

class SessionLoopTest : public ::testing::Test {
 protected:
  SessionLoopTest() {
    // Interval 4 of 25 ms: beats every 100 ms or so.
    server_->on("Connect", [this](const ReceivedCall&) {
      // Numbers the sessions, so the first Connect gives "s-1" and a reconnect "s-2".
      return connected("s-" + std::to_string(++sessions_), summary_, 4);
    });
    // The node counts as enrolled from the start. Tests of the first enrollment remove this file
    // again.
    EXPECT_TRUE(write_node_id(dir_.path(), "node-1"));
  }

  SessionContext context() { return context(server_->channel()); }
  SessionContext context(std::shared_ptr<grpc::Channel> channel) {
    NodeServices node;
    // The client starts without a node id, which is why Connect carries no node id header; the id
    // is added for the calls that follow.
    node.client = AgentServiceClient(std::move(channel), ProofSigner(test::signing_key(9)), "");
    node.data_dir = dir_.path();
    node.shutdown = cancel_;
    // The longest delay is four times the first, so a start of 100 ms gives 100, 200 and 400 ms.
    return SessionContext{
        .executor = io_.io().get_executor(),
        .server_url = "https://server.test",
        .token = token_,
        .backoff = rt::Backoff(backoff_start_, backoff_start_ * 4, random_),
        .node = std::move(node),
        .log_buffer = log_buffer_,
        .timings = timings_,
    };
  }

  // The hooks hold a pointer to the fixture and run on the thread of io_.
  SessionHooks hooks() {
    return SessionHooks{
        .enroll = [this](SessionContext&,
                         std::optional<std::string> previous) -> asio::awaitable<EnrollResult> {
          std::lock_guard lock(mu_);
          // Recorded before a set error is returned, so failed enrollments are counted too.
          enrolls_.push_back(previous);
          if (enroll_error_) co_return std::unexpected(*enroll_error_);
          // The new entry is already in the list, so the first enrollment gives "node-2", distinct
          // from the "node-1" stored by the constructor.
          std::string id = "node-" + std::to_string(enrolls_.size() + 1);
          // A test may have made the node id unwritable; the loop sees what it then finds.
          static_cast<void>(write_node_id(dir_.path(), id));
          co_return id;
        },
        .start_channel_supervisor =
            [](SessionContext& ctx, std::string node_id, std::shared_ptr<rt::Notify> wake) {
              // Uses a client bound to the node id, so that the channel's call carries it as a
              // header.
              return rt::spawn(ctx.executor,
                               test_supervisor(ctx.node.client.with_node_id(node_id), wake));
            },
        .power_off = [this]() -> asio::awaitable<void> {
          powered_off_ = true;
          co_return;
        },
    };
  }

  std::future<Outcome> start() { return start(context()); }
  std::future<Outcome> start(SessionContext ctx) {
    return io_.spawn(run_sessions(std::move(ctx), hooks()));
  }

  // To be called once for each start(): get() takes the outcome out of the future.
  static Outcome finish(std::future<Outcome>& f) {
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }

  std::vector<std::optional<std::string>> enrolls() {
    std::lock_guard lock(mu_);
    return enrolls_;
  }

  // Declared before io_ and so destroyed after it, while the loop's thread can no longer log.
  test::LogRecorder logs_;
  test::TempDir dir_;
  // Held by pointer so that a test can put a fresh server in place, with no calls recorded. The
  // context takes its channel from here, so the change has to come before start().
  std::unique_ptr<AgentTestServer> server_ = std::make_unique<AgentTestServer>();
  test::MidpointRandom random_;
  std::chrono::nanoseconds backoff_start_ = 10ms;
  // Short waits between beats; limits on the calls that a loaded machine cannot miss unless a
  // test shortens them.
  SessionTimings timings_{.second = 25ms, .limit_second = 5s, .beat_limit = 20s,
                          .disconnect_limit = 20s};
  std::optional<std::string> token_;
  // Read by the constructor's Connect handler at each call. Its version is what the request
  // versions in heartbeats are compared with.
  std::string summary_ = R"({"version": 3})";
  std::atomic<int> sessions_{0};
  // A cancelled token stays cancelled, so a test that starts a second loop assigns a new one.
  rt::CancellationToken cancel_;
  // Replaced by the loop when the node's identity changes; the tests tell by comparing ids.
  std::shared_ptr<LogBuffer> log_buffer_ = std::make_shared<LogBuffer>();
  std::mutex mu_;
  std::vector<std::optional<std::string>> enrolls_;
  // While set, enrollment returns this error and writes no node id.
  std::optional<AgentError> enroll_error_;
  std::atomic<bool> powered_off_{false};
  // Joined first: the hooks above run on its thread.
  test::IoThread io_;
};

// With the stored id removed the loop has to enroll first, and passes no previous id. The id it
// gets, "node-2", must then appear in the Connect message, the heartbeat headers and the channel's
// header.
TEST_F(SessionLoopTest, FullSessionFromEnrollmentToDisconnect) {
  std::filesystem::remove(dir_ / "node_id");
  auto done = start();
  ASSERT_TRUE(server_->wait_for_calls("Heartbeat", 3));
  auto channel = server_->next_channel();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->call().header("x-qel-node-id"), "node-2");
  cancel_.cancel();
  ASSERT_TRUE(finish(done).has_value());

  EXPECT_EQ(enrolls(), (std::vector<std::optional<std::string>>{std::nullopt}));
  auto connects = server_->calls("Connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].request_as<v1::ConnectRequest>().node_id(), "node-2");
  // Connect names the node in its message and not in the header.
  EXPECT_FALSE(connects[0].header("x-qel-node-id").has_value());
  for (const auto& hb : server_->calls("Heartbeat")) {
    EXPECT_EQ(hb.request_as<v1::HeartbeatRequest>().session(), "s-1");
    EXPECT_EQ(hb.header("x-qel-node-id"), "node-2");
  }
  auto disconnects = server_->calls("Disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].request_as<v1::DisconnectRequest>().session(), "s-1");
  EXPECT_EQ(disconnects[0].request_as<v1::DisconnectRequest>().reason(), "agent shutdown");
  EXPECT_TRUE(channel->wait_over());  // the supervisor was aborted

  const auto runtime = logs_.messages("qel_agent::runtime");
  // The last three messages show the order of the shutdown: the channel task is aborted first, and
  // Disconnect is sent after that.
  const std::vector<std::string> tail(runtime.end() - 3, runtime.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"bidirectional channel task aborted", "shutting down",
                                            "disconnect acknowledged"}));
  EXPECT_EQ(logs_.find("shutting down")->fields["node_id"], "node-2");
  EXPECT_EQ(read_node_id(dir_.path()), "node-2");
}

// Cancellation is looked at before the first step, so there is neither an enrollment nor a call,
// although no id is stored.
TEST_F(SessionLoopTest, CancelledBeforeStartDoesNothing) {
  std::filesystem::remove(dir_ / "node_id");
  cancel_.cancel();
  auto done = start();
  EXPECT_TRUE(finish(done).has_value());
  EXPECT_TRUE(enrolls().empty());
  EXPECT_TRUE(server_->calls().empty());
}

// A cancelled enrollment is a normal end of the loop. Another enrollment error becomes the loop's
// own outcome, and in neither case is Connect sent.
TEST_F(SessionLoopTest, EnrollmentEndsTheLoop) {
  std::filesystem::remove(dir_ / "node_id");
  enroll_error_ = AgentError(AgentError::Cancelled{});
  auto cancelled = start();
  EXPECT_TRUE(finish(cancelled).has_value());

  // The first loop is finished, so the member can be changed. No id was written in that run, so
  // the second loop enrolls as well.
  enroll_error_ = AgentError(AgentError::RegistrationTokenRequired{});
  auto failed = start();
  auto outcome = finish(failed);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is<AgentError::RegistrationTokenRequired>());
  EXPECT_TRUE(server_->calls("Connect").empty());
}

// Each of these ends the session and reconnects at once: the backoff is an hour long, so a
// backoff wait would never reach the second Connect.
TEST_F(SessionLoopTest, ImmediateReconnects) {
  const struct {
    std::string name;
    Reply reply;
    std::string event;
    std::map<std::string, std::string> fields;
    std::chrono::nanoseconds limit_second = 5s;
  } cases[] = {
      // Interval 4, each second of the limit 25 ms: the beat gives up after 100 ms.
      {"timeout", Reply::never(), "heartbeat timed out; reconnecting", {}, 25ms},
      {"precondition", Reply::status(9, "stale session"), "session ended; reconnecting",
       {{"code", "FailedPrecondition"}, {"error", "stale session"}}},
      {"unauthenticated", Reply::status(16, "who"), "session ended; reconnecting",
       {{"code", "Unauthenticated"}}},
      {"version", beat(false, 9), "request version changed; reconnecting for fresh summary",
       {{"server_version", "9"}, {"converged_version", "3"}}},
  };
  // Set before any start(), since the context copies it.
  backoff_start_ = 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timings_.limit_second = c.limit_second;
    server_ = std::make_unique<AgentTestServer>();
    server_->on("Connect", [](const ReceivedCall&) { return connected("s", R"({"version":3})", 4); });
    // Applies to the first heartbeat alone; later ones get the server's usual reply.
    server_->reply_once("Heartbeat", c.reply);
    // A recorder for this case, so that messages of earlier cases cannot satisfy the checks.
    test::LogRecorder logs;
    cancel_ = rt::CancellationToken();
    auto done = start();
    // The second Connect is the reconnect itself. With a backoff of an hour it can arrive in time
    // only if no delay was taken.
    ASSERT_TRUE(server_->wait_for_calls("Connect", 2));
    cancel_.cancel();
    ASSERT_TRUE(finish(done).has_value());
    auto e = logs.find(c.event);
    ASSERT_TRUE(e.has_value());
    for (const auto& [k, v] : c.fields) EXPECT_EQ(e->fields[k], v) << k;
    // That message belongs to the path with a backoff, which none of these cases may take.
    EXPECT_EQ(logs.count("heartbeat failed; reconnecting"), 0u);
    EXPECT_GE(logs.count("bidirectional channel task aborted"), 1u);
  }
}

// A request version of 0 or the summary's own keeps the session; a summary without a usable
// version makes any non-zero request version reopen it.
TEST_F(SessionLoopTest, RequestVersionsThatKeepTheSession) {
  auto beats = std::make_shared<std::atomic<int>>(0);
  server_->on("Heartbeat", [beats](const ReceivedCall&) {
    // Alternates between 0, which asks for nothing, and 3, the version in the summary.
    return beat(false, ((*beats)++ % 2) ? 3 : 0);
  });
  auto done = start();
  ASSERT_TRUE(server_->wait_for_calls("Heartbeat", 4));
  cancel_.cancel();
  ASSERT_TRUE(finish(done).has_value());
  EXPECT_EQ(server_->calls("Connect").size(), 1u);

  // 5.0 is not taken as a version, so the converged version counts as 0 and the next beat that
  // says 3 reopens the session.
  summary_ = R"({"version": 5.0})";
  cancel_ = rt::CancellationToken();
  auto again = start();
  // One Connect is left from the first loop; the second loop adds its own and then the reconnect,
  // which makes three.
  ASSERT_TRUE(server_->wait_for_calls("Connect", 3));
  cancel_.cancel();
  ASSERT_TRUE(finish(again).has_value());
  EXPECT_EQ(logs_.find("request version changed; reconnecting for fresh summary")
                ->fields["converged_version"],
            "0");
}

// Failed Connects wait 100, 200, 400 ms (nominal: the factor is 1.0); after a successful Connect
// the next failure waits the first delay again.
TEST_F(SessionLoopTest, OtherFailuresBackOffAndResetAfterConnect) {
  // Far enough apart from the short default for the delays to read 0.1, 0.2 and 0.4 s in the log.
  backoff_start_ = 100ms;
  for (int i = 0; i < 3; ++i) server_->reply_once("Connect", Reply::status(14, "down"));
  server_->reply_once("Heartbeat", Reply::status(13, "boom"));
  auto done = start();
  // Three refused, a fourth that succeeds and is followed by the failed heartbeat, and a fifth
  // after that failure's delay.
  ASSERT_TRUE(server_->wait_for_calls("Connect", 5));
  cancel_.cancel();
  ASSERT_TRUE(finish(done).has_value());

  std::vector<std::string> delays;
  for (const auto& e : logs_.events()) {
    if (e.message == "connect failed; retrying" || e.message == "heartbeat failed; reconnecting") {
      delays.push_back(e.fields.at("code") + " " + e.fields.at("retrying_in"));
    }
  }
  // The last entry is back at 0.1 s: without the reset by the successful Connect it would be 0.4
  // s, the longest delay.
  EXPECT_EQ(delays, (std::vector<std::string>{"Unavailable 0.1s", "Unavailable 0.2s",
                                              "Unavailable 0.4s", "Internal 0.1s"}));
  EXPECT_EQ(logs_.find("connect failed; retrying")->fields["error"], "down");
}

// Cancelling cuts the hour's wait short. The session was opened and not ended by the server, so it
// still gets its Disconnect, and no new Connect is made first.
TEST_F(SessionLoopTest, CancelDuringHeartbeatBackoffStillDisconnects) {
  backoff_start_ = 1h;
  server_->reply_once("Heartbeat", Reply::status(14, "gone"));
  auto done = start();
  ASSERT_TRUE(logs_.wait_for("heartbeat failed; reconnecting"));
  cancel_.cancel();
  ASSERT_TRUE(finish(done).has_value());
  EXPECT_EQ(server_->calls("Disconnect").size(), 1u);
  EXPECT_EQ(server_->calls("Connect").size(), 1u);
}

// A Disconnect that fails or gets no answer is logged and the loop still ends with success. The
// first refusal names a server time, which elsewhere leads to a corrected repeat, but not here.
TEST_F(SessionLoopTest, DisconnectOutcomesEndWithSuccess) {
  const struct {
    Reply reply;
    std::string event;
    std::chrono::nanoseconds limit = 20s;
  } cases[] = {
      {Reply::status(9, "no").server_time(kServerTime),
       "disconnect failed; heartbeat sweep remains fallback"},
      {Reply::never(), "disconnect timed out; heartbeat sweep remains fallback", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // Shortened to 300 ms for the reply that never comes, so that the case does not last 20 s.
    timings_.disconnect_limit = c.limit;
    server_ = std::make_unique<AgentTestServer>();
    server_->reply_once("Disconnect", c.reply);
    cancel_ = rt::CancellationToken();
    auto done = start();
    ASSERT_TRUE(server_->wait_for_calls("Heartbeat", 1));
    cancel_.cancel();
    ASSERT_TRUE(finish(done).has_value());
    EXPECT_TRUE(logs_.find(c.event).has_value());
    EXPECT_EQ(server_->calls("Disconnect").size(), 1u);  // never repeated
  }
  EXPECT_EQ(logs_.find("disconnect failed; heartbeat sweep remains fallback")->fields["code"],
            "FailedPrecondition");
}

// With a token, an unauthenticated Connect leads to a new enrollment that is told the old id
// "node-1". The new identity also gets a new log buffer, and the second Connect uses "node-2".
TEST_F(SessionLoopTest, UnauthenticatedConnectReenrollsOnlyWithAToken) {
  token_ = "pool-token";
  server_->reply_once("Connect", Reply::status(16, "unknown node"));
  const std::string first_buffer = log_buffer_->id();
  auto done = start();
  ASSERT_TRUE(server_->wait_for_calls("Heartbeat", 1));
  cancel_.cancel();
  ASSERT_TRUE(finish(done).has_value());
  EXPECT_EQ(enrolls(), (std::vector<std::optional<std::string>>{"node-1"}));
  EXPECT_EQ(logs_.find("connect refused; re-enrolling")->fields["error"], "unknown node");
  EXPECT_NE(log_buffer_->id(), first_buffer);
  auto connects = server_->calls("Connect");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1].request_as<v1::ConnectRequest>().node_id(), "node-2");

  // Without a token the refusal is retried with backoff, without end.
  token_.reset();
  server_ = std::make_unique<AgentTestServer>();
  server_->on("Connect", [](const ReceivedCall&) { return Reply::status(16, "unknown node"); });
  cancel_ = rt::CancellationToken();
  test::LogRecorder logs;
  auto retrying = start();
  // Three refusals in a row show that the loop goes on trying instead of giving up.
  ASSERT_TRUE(logs.wait_for("connect failed; retrying", 3));
  cancel_.cancel();
  ASSERT_TRUE(finish(retrying).has_value());
  // Still the one enrollment from the first half.
  EXPECT_EQ(enrolls().size(), 1u);
  EXPECT_EQ(logs.find("connect failed; retrying")->fields["code"], "Unauthenticated");
}

// A refusal that names the server's time corrects the clock; it never costs the identity.
TEST_F(SessionLoopTest, ClockSkewOnConnectNeverReenrolls) {
  // With a token at hand a new enrollment would be possible, so its absence below is down to the
  // kind of refusal.
  token_ = "pool-token";
  server_->on("Connect", [](const ReceivedCall&) {
    return Reply::status(9, "clock skew").server_time(kServerTime);
  });
  auto done = start();
  // Two failed attempts of two calls each, hence at least four Connect calls below.
  ASSERT_TRUE(logs_.wait_for("connect failed; retrying", 2));
  cancel_.cancel();
  ASSERT_TRUE(finish(done).has_value());
  // Two calls per attempt: the refusal, then one repeat with a corrected proof.
  EXPECT_GE(server_->calls("Connect").size(), 4u);
  EXPECT_EQ(logs_.find("connect failed; retrying")->fields["code"], "FailedPrecondition");
  EXPECT_TRUE(enrolls().empty());
  EXPECT_EQ(logs_.count("connect refused; re-enrolling"), 0u);
  EXPECT_EQ(read_node_id(dir_.path()), "node-1");
}

TEST_F(SessionLoopTest, HeartbeatSkewIsRepeatedAtOnceButNotForever) {
  // One refusal: corrected and beaten again at once, the session goes on.
  server_->reply_once("Heartbeat", Reply::status(9, "skew").server_time(kServerTime));
  auto done = start();
  // The refused beat, its repeat and one regular beat. All of them belong to the same session, as
  // the single Connect shows.
  ASSERT_TRUE(server_->wait_for_calls("Heartbeat", 3));
  cancel_.cancel();
  ASSERT_TRUE(finish(done).has_value());
  EXPECT_EQ(server_->calls("Connect").size(), 1u);
  EXPECT_EQ(logs_.count("heartbeat failed; reconnecting"), 0u);

  // A server that always refuses: the third correction in a row fails the beat.
  backoff_start_ = 1h;
  server_ = std::make_unique<AgentTestServer>();
  server_->on("Heartbeat", [](const ReceivedCall&) {
    return Reply::status(9, "skew").server_time(kServerTime);
  });
  cancel_ = rt::CancellationToken();
  test::LogRecorder logs;
  auto pinned = start();
  ASSERT_TRUE(logs.wait_for("heartbeat failed; reconnecting"));
  // The hour's backoff holds the loop after the failure, so no beat of a later session can add to
  // this count.
  EXPECT_EQ(server_->calls("Heartbeat").size(), std::size_t(kHeartbeatSkewCorrections));
  EXPECT_EQ(logs.find("heartbeat failed; reconnecting")->fields["code"], "FailedPrecondition");
  cancel_.cancel();
  ASSERT_TRUE(finish(pinned).has_value());
  EXPECT_TRUE(enrolls().empty());
}

// Cancels from inside the handler, before the refusal is sent. The loop then has both a reason to
// repeat the beat and a reason to stop, and stopping must win: one heartbeat, then Disconnect.
TEST_F(SessionLoopTest, CancellationStopsHeartbeatSkewRepeats) {
  server_->on("Heartbeat", [this](const ReceivedCall&) {
    cancel_.cancel();
    return Reply::status(9, "skew").server_time(kServerTime);
  });
  auto done = start();
  ASSERT_TRUE(finish(done).has_value());
  EXPECT_EQ(server_->calls("Heartbeat").size(), 1u);
  EXPECT_EQ(server_->calls("Disconnect").size(), 1u);
}

// A Connect without an answer must not hold up the shutdown. No session was opened, so there is
// nothing to disconnect.
TEST_F(SessionLoopTest, CancellationEndsAHangingConnect) {
  server_->on("Connect", [](const ReceivedCall&) { return Reply::never(); });
  auto done = start();
  ASSERT_TRUE(server_->wait_for_calls("Connect", 1));
  cancel_.cancel();
  ASSERT_TRUE(finish(done).has_value());
  EXPECT_TRUE(server_->calls("Disconnect").empty());
}

// The reply asks for termination and also names version 9 against the summary's 3; termination
// wins over the reconnect. The loop ends by itself with success, without a Disconnect, having
// removed the node id and replaced the log buffer.
TEST_F(SessionLoopTest, TerminatedNodeForgetsItsIdentity) {
  server_->reply_once("Heartbeat", beat(true, 9));
  const std::string first_buffer = log_buffer_->id();
  auto done = start();
  ASSERT_TRUE(finish(done).has_value());
  EXPECT_FALSE(read_node_id(dir_.path()).has_value());
  EXPECT_NE(log_buffer_->id(), first_buffer);
  EXPECT_TRUE(server_->calls("Disconnect").empty());
  EXPECT_FALSE(powered_off_);
  EXPECT_EQ(logs_.find("node terminated by server; exiting")->fields["node_id"], "node-1");
}

// The baking flag in the summary turns termination into a power-off. The node id and the log
// buffer stay as they were.
TEST_F(SessionLoopTest, TerminatedBakingNodePowersOffAndKeepsItsIdentity) {
  summary_ = R"({"version": 3, "baking": true})";
  server_->reply_once("Heartbeat", beat(true));
  const std::string first_buffer = log_buffer_->id();
  auto done = start();
  ASSERT_TRUE(finish(done).has_value());
  EXPECT_TRUE(powered_off_);
  EXPECT_EQ(read_node_id(dir_.path()), "node-1");
  EXPECT_EQ(log_buffer_->id(), first_buffer);
}

// A directory that is not empty takes the place of the node id file. No id can be read from it, so
// the loop enrolls; the hook ignores that its write fails. The session then runs until
// termination, where the removal fails and becomes the outcome.
TEST_F(SessionLoopTest, FailedRemovalOfTheNodeIdIsTheLoopsError) {
  std::filesystem::remove(dir_ / "node_id");
  std::filesystem::create_directories(dir_ / "node_id" / "keep");  // cannot be removed
  server_->reply_once("Heartbeat", beat(true));
  auto done = start();
  auto outcome = finish(done);
  ASSERT_FALSE(outcome.has_value());
  ASSERT_TRUE(outcome.error().is<StateError>());
  EXPECT_EQ(std::get<StateError>(outcome.error().get()).context(), "remove node id");
}

// A Terminate frame wakes the heartbeat at once: the interval is far too long to reach the
// beat otherwise.
TEST_F(SessionLoopTest, TerminateFrameWakesTheHeartbeat) {
  server_->on("Connect", [](const ReceivedCall&) {
    // 100,000 intervals of 25 ms are 2500 s, far beyond the 20 s that finish() allows.
    return connected("s", R"({"version": 3})", 100'000);
  });
  server_->reply_once("Heartbeat", beat(true));
  auto done = start();
  // The frame can be pushed once the supervisor has opened its channel.
  auto channel = server_->next_channel();
  ASSERT_NE(channel, nullptr);
  v1::ServerFrame frame;
  // Access through the mutable getter marks the field as set, though the message in it is empty.
  frame.mutable_terminate();
  ASSERT_TRUE(channel->push(frame));
  ASSERT_TRUE(finish(done).has_value());
  // The frame by itself ends nothing: it brings the first beat forward, and the reply to that beat
  // terminates the node.
  EXPECT_EQ(server_->calls("Heartbeat").size(), 1u);
  EXPECT_FALSE(read_node_id(dir_.path()).has_value());
}

// The server goes away mid-session and comes back on the same address: the agent reconnects
// and reopens its channel.
TEST_F(SessionLoopTest, KeepsTheSessionAcrossServerRestarts) {
  // A socket file gives the second server the same address as the first.
  const std::string socket = (dir_ / "agent.sock").string();
  auto make_server = [&] {
    auto s = std::make_unique<AgentTestServer>(AgentTestServer::Options{.unix_socket_path = socket});
    s->on("Connect", [](const ReceivedCall&) { return connected("s", R"({"version":3})", 4); });
    return s;
  };
  server_ = make_server();
  grpc::ChannelArguments args;
  // The gRPC channel has a reconnect delay of its own, beside the loop's backoff. At 20 to 50 ms
  // it does not keep the loop from reaching the new server in time.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 50);
  auto channel =
      grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
  auto done = start(context(channel));
  ASSERT_TRUE(server_->wait_for_calls("Heartbeat", 2));
  ASSERT_NE(server_->next_channel(), nullptr);

  server_.reset();
  // The new server is started after the loop has noticed the loss, so the failure is sure to have
  // happened.
  ASSERT_TRUE(logs_.wait_for("heartbeat failed; reconnecting"));
  server_ = make_server();
  // The new server counts from zero, so this is a Connect made after the restart.
  ASSERT_TRUE(server_->wait_for_calls("Connect", 1, 10s));
  ASSERT_TRUE(server_->wait_for_calls("Heartbeat", 2, 10s));
  ASSERT_NE(server_->next_channel(10s), nullptr);
  cancel_.cancel();
  ASSERT_TRUE(finish(done).has_value());
  EXPECT_EQ(server_->calls("Disconnect").size(), 1u);
}

}  // namespace
}  // namespace qel::agent
