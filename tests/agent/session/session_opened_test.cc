/*
 * Checks how handle_session_opened turns a Connect response into session state. A summary that is
 * not a JSON object is only logged and yields version 0, while an object sets the baking flag,
 * caches a nonzero heartbeat interval in the data directory and feeds the converge loop. The tests
 * run the handler on the fixture's io thread and watch the loop through RecordingApps, which
 * stores the summary of each pass under a mutex. Passes arrive asynchronously, so tests poll for
 * them before asserting, and a test that starts a loop stops it before its context goes away.
 */
#include "agent/session/session_opened.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "proto/agent.pb.h"
#include "rt/fs.h"
#include "tests/support/agent_server.h"
#include "tests/support/eventually.h"
#include "tests/support/io_thread.h"
#include "tests/support/log_recorder.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using rt::testing::eventually_blocking;

// The default interval is nonzero, so when a test finds no interval file, it was the summary and
// not the interval that prevented the write.
v1::ConnectResponse reply(std::string summary, std::uint64_t interval = 15) {
  v1::ConnectResponse r;
  r.set_session("s-1");
  r.set_summary_json(std::move(summary));
  r.set_heartbeat_interval_secs(interval);
  return r;
}

class SessionOpenedTest : public ::testing::Test {
 protected:
  class RecordingApps final : public ConvergeApps {
   public:
    explicit RecordingApps(SessionOpenedTest* test) : test_(test) {}
    asio::awaitable<PassOutcome> run_pass(NodeSummary summary, rt::CancellationToken) override {
      // Nothing suspends while the lock is held, so the same thread takes and releases it.
      std::lock_guard lock(test_->mu_);
      test_->passes_.push_back(std::move(summary));
      co_return PassOutcome::done({});
    }
    asio::awaitable<void> reap_exited() override { co_return; }
    asio::awaitable<void> stop_all() override { co_return; }

   private:
    // Not owned; it must stay valid for as long as a loop can run a pass.
    SessionOpenedTest* test_;
  };

  SessionContext make_context() {
    NodeServices node;
    node.client = AgentServiceClient(server_.channel(), ProofSigner(test::signing_key(7)), "");
    node.data_dir = dir_.path();
    SessionContext ctx{
        .executor = io_.io().get_executor(),
        .server_url = "https://server.test",
        .node = std::move(node),
        .log_buffer = std::make_shared<LogBuffer>(),
    };
    // Stands in for the app supervisor: records every summary the loop runs a pass on.
    ctx.converge_apps = [this](const NodeServices&) -> std::shared_ptr<ConvergeApps> {
      // Each call makes a new object, but they all append to the fixture's one vector, so passes
      // of a second loop would show up in the same count.
      return std::make_shared<RecordingApps>(this);
    };
    return ctx;
  }

  // The summary's version, as the session keeps it.
  std::uint64_t open(SessionContext& ctx, const v1::ConnectResponse& r,
                     std::string node_id = "node-1") {
    return io_.run(handle_session_opened(ctx, r, node_id));
  }

  // Returns a copy made under the lock, so a test can index the result while the loop goes on
  // appending.
  std::vector<NodeSummary> passes() {
    std::lock_guard lock(mu_);
    return passes_;
  }

  // nullopt means the file could not be opened, which keeps a missing file apart from an empty
  // one. The text comes back unparsed, trailing newline included.
  std::optional<std::string> interval_file() {
    std::ifstream in(dir_ / "heartbeat_interval_secs");
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::LogRecorder logs_;
  test::TempDir dir_;
  test::AgentTestServer server_;
  // The loop's pass writes here from the io thread until that thread is joined, so these
  // outlive `io_`.
  std::mutex mu_;
  std::vector<NodeSummary> passes_;
  test::IoThread io_;
};

TEST_F(SessionOpenedTest, SummaryThatIsNoObjectOnlyLogs) {
  // Covers empty and truncated text, valid JSON of the wrong type, and a complete object followed
  // by extra text, which must not pass as an object.
  for (std::string_view text : {"", "null", "[]", "\"x\"", "{", "7", "{\"a\":", "{} x"}) {
    SCOPED_TRACE(text);
    SessionContext ctx = make_context();
    // Set beforehand to show that a malformed summary leaves the flag alone, whereas a valid one
    // without the key clears it.
    ctx.baking = true;
    // A fresh recorder for each case, so the count of one event covers this summary alone.
    test::LogRecorder logs;
    EXPECT_EQ(open(ctx, reply(std::string(text))), 0u);
    ASSERT_EQ(logs.events().size(), 1u);
    auto e = logs.events()[0];
    EXPECT_EQ(e.level, log::LogLevel::Error);
    EXPECT_EQ(e.target, "qel_agent::runtime");
    EXPECT_EQ(e.message, "malformed Connect summary JSON; skipping converge push (session kept)");
    EXPECT_EQ(e.fields["node_id"], "node-1");
    EXPECT_FALSE(ctx.converge.has_value());
    EXPECT_TRUE(ctx.baking);
    EXPECT_FALSE(interval_file().has_value());
  }
}

TEST_F(SessionOpenedTest, LogsCachesIntervalAndRecordsBaking) {
  SessionContext ctx = make_context();
  open(ctx, reply(R"({"pool": "edge", "node_name": "n-7", "baking": true, "version": 2})", 20));
  auto opened = logs_.find("runtime session opened");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->fields["pool"], "edge");
  EXPECT_EQ(opened->fields["node_name"], "n-7");
  EXPECT_EQ(opened->fields["heartbeat_interval_secs"], "20");
  EXPECT_EQ(interval_file(), "20\n");
  EXPECT_TRUE(ctx.baking);

  // An interval of 0 is shown but not cached; a summary without "baking" clears the flag.
  std::filesystem::remove(dir_ / "heartbeat_interval_secs");
  // The first call's file was removed above, so finding none afterwards proves that 0 wrote
  // nothing. The numeric pool is logged as an empty string and does not fail the session.
  open(ctx, reply(R"({"pool": 3})", 0));
  std::vector<test::LoggedEvent> opened_events;
  // Both calls log the same message, so the events are collected in order to tell the second from
  // the first.
  for (const auto& e : logs_.events()) {
    if (e.message == "runtime session opened") opened_events.push_back(e);
  }
  ASSERT_EQ(opened_events.size(), 2u);
  EXPECT_EQ(opened_events[1].fields["heartbeat_interval_secs"], "0");
  EXPECT_EQ(opened_events[1].fields["pool"], "");
  EXPECT_FALSE(interval_file().has_value());
  EXPECT_FALSE(ctx.baking);
  stop_converge_loop(ctx);
}

// One loop for all sessions: it acts on a new version, not on a republished one.
TEST_F(SessionOpenedTest, StartsTheLoopOnceAndFeedsIt) {
  SessionContext ctx = make_context();
  EXPECT_EQ(open(ctx, reply(R"({"version": 3, "apps": [{"name": "web"}]})")), 3u);
  ASSERT_TRUE(ctx.converge.has_value());
  ASSERT_TRUE(eventually_blocking([&] { return passes().size() == 1; }));
  EXPECT_EQ(passes()[0].version, 3u);
  EXPECT_EQ(passes()[0].node_id, "node-1");
  EXPECT_EQ(passes()[0].server_url, "https://server.test");
  EXPECT_EQ(passes()[0].assignments.size(), 1u);
  // The loop subscribes to the feed, so the receiver count serves as the number of running loops.
  EXPECT_EQ(ctx.converge->summaries.receiver_count(), 1u);

  // Version 3 again must cause no pass. If it did, passes()[1] below would hold version 3 instead
  // of 4. The new node id shows that it travels with each summary and is not fixed when the loop
  // starts.
  EXPECT_EQ(open(ctx, reply(R"({"version": 3})")), 3u);
  EXPECT_EQ(open(ctx, reply(R"({"version": 4})"), "node-2"), 4u);
  ASSERT_TRUE(eventually_blocking([&] { return passes().size() == 2; }));
  EXPECT_EQ(passes()[1].version, 4u);
  EXPECT_EQ(passes()[1].node_id, "node-2");
  EXPECT_EQ(ctx.converge->summaries.receiver_count(), 1u);  // still the one loop
  stop_converge_loop(ctx);
}

TEST_F(SessionOpenedTest, StoppedLoopIsNotFedOrRestarted) {
  SessionContext ctx = make_context();
  open(ctx, reply(R"({"version": 1})"));
  ASSERT_TRUE(eventually_blocking([&] { return passes().size() == 1; }));

  // The loop ends on its own token; a later summary is dropped and the handle stays.
  ctx.converge->token.cancel();
  // Cancelling only asks the loop to end; a receiver count of 0 shows that it has let go of the
  // feed, so the next summary finds no one listening.
  ASSERT_TRUE(eventually_blocking([&] { return ctx.converge->summaries.receiver_count() == 0; }));
  open(ctx, reply(R"({"version": 2})"));
  EXPECT_TRUE(ctx.converge.has_value());
  EXPECT_EQ(ctx.converge->summaries.receiver_count(), 0u);
  EXPECT_EQ(passes().size(), 1u);

  stop_converge_loop(ctx);
  EXPECT_FALSE(ctx.converge.has_value());
  // A second stop finds no handle and changes nothing, so callers need not track whether the loop
  // was already stopped.
  stop_converge_loop(ctx);
  EXPECT_FALSE(ctx.converge.has_value());
}

// stop_converge_loop cancels the loop's own token, not the agent's.
TEST_F(SessionOpenedTest, StopEndsTheLoopWithoutTouchingTheAgentToken) {
  SessionContext ctx = make_context();
  open(ctx, reply(R"({})"));
  // Stopping clears ctx.converge, so the token and a subscription are taken first. The token copy
  // shares its state with the loop's token and therefore sees the cancellation.
  auto token = ctx.converge->token;
  auto feed = ctx.converge->summaries.subscribe();  // sees the feed close
  stop_converge_loop(ctx);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(ctx.node.shutdown.is_cancelled());
  // changed() yields false because the feed has closed, not because a new summary came in.
  EXPECT_FALSE(io_.run(feed.changed()));
}

}  // namespace
}  // namespace qel::agent
