/*
 * Runs a plugin session against a provider double and a socket pair, with the test thread playing
 * the host. The session's coroutines run on a two-thread runtime; the test reads the lines they
 * write, answers by request id, and waits on the provider or the log recorder to learn that an
 * answer was handled. Requests can be written without the main loop, but replies, host requests
 * and commands need run() to have been started. Most tests finish by ending the host's input and
 * checking that run() returns in time.
 */
#include "prov/plugin_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "prov/sync.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/prov/host_pipe.h"
#include "tests/support/log_recorder.h"

namespace qel::prov {
namespace {

using namespace std::chrono_literals;
using testing::HostPipe;

// A provider whose inventory is set by the test and which records what it is handed.
class RecordingProvider : public ProviderHandler {
 public:
  explicit RecordingProvider(std::optional<SyncParams> inventory) : inventory_(inventory) {}

  // Counts the call before the session sees the answer, so wait_inventory_calls() shows that the
  // provider was asked, not that the session has acted on it. A nullopt inventory makes the
  // session send no sync request.
  boost::asio::awaitable<std::optional<SyncParams>> inventory() override {
    // A plain mutex works in these coroutines because nothing is awaited while it is held.
    std::lock_guard lock(mu_);
    ++inventory_calls_;
    changed_.notify_all();
    co_return inventory_;
  }
  boost::asio::awaitable<void> apply_sync(SyncResult result) override {
    std::lock_guard lock(mu_);
    applied_.push_back(std::move(result));
    changed_.notify_all();
    co_return;
  }
  boost::asio::awaitable<std::expected<nlohmann::json, RpcError>> handle_request(
      std::string method, std::optional<nlohmann::json> params) override {
    // Only "echo" is answered here, with its own params or null when there are none. Other methods
    // go to the base class, whose answer is the "method not found" error.
    if (method != "echo") co_return co_await ProviderHandler::handle_request(method, params);
    co_return params.value_or(nlohmann::json());
  }
  boost::asio::awaitable<void> stop_requested() override {
    std::lock_guard lock(mu_);
    // Does not wake changed_, so tests read this flag after the session has ended instead of
    // waiting for it.
    stop_requested_ = true;
    co_return;
  }

  bool wait_inventory_calls(int n) {
    std::unique_lock lock(mu_);
    // Tests for at least n, since further passes may have run before the waiting thread wakes.
    return changed_.wait_for(lock, 10s, [&] { return inventory_calls_ >= n; });
  }
  std::optional<std::vector<SyncResult>> wait_applied(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 10s, [&] { return applied_.size() >= n; })) return std::nullopt;
    // Returns a copy made under the lock, so the caller can look at it while the session goes on
    // appending.
    return applied_;
  }
  std::vector<SyncResult> applied() {
    std::lock_guard lock(mu_);
    return applied_;
  }
  bool stop_was_requested() {
    std::lock_guard lock(mu_);
    return stop_requested_;
  }

 private:
  // Guards the members below: the session calls in from runtime threads while the test thread
  // waits and reads.
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<SyncParams> inventory_;
  int inventory_calls_ = 0;
  std::vector<SyncResult> applied_;
  bool stop_requested_ = false;
};

class ProviderSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<PluginSession> make_session(SessionOptions options = {}) {
    return session_over(host, options);
  }
  std::shared_ptr<PluginSession> session_over(HostPipe& pipe, SessionOptions options = {}) {
    auto session = PluginSession::create(runtime.executor(), pipe.plugin_input(runtime.executor()),
                                         pipe.plugin_output(runtime.executor()), options);
    // Must come after create(), whose arguments duplicate this handle. If it stayed open, the host
    // would not see end of input when the session drops its own handles.
    pipe.release_plugin_end();
    return session;
  }

  rt::TaskHandle<void> start(std::shared_ptr<PluginSession> session,
                             std::shared_ptr<ProviderHandler> handler) {
    return rt::spawn(runtime.executor(), session->run(std::move(handler)));
  }

  bool ended(rt::TaskHandle<void>& run) {
    // The lambda captures by reference, which holds because block_on returns only after the
    // coroutine is done. The result is false both when ten seconds pass and when the task ended
    // without a value.
    return runtime.block_on([&]() -> boost::asio::awaitable<bool> {
      auto r = co_await rt::timeout(10s, run.join());
      co_return r && r->has_value();
    }());
  }

  // Starts a request on the runtime; the test reads and answers it from the host's end.
  rt::TaskHandle<RpcResult<nlohmann::json>> start_request(std::shared_ptr<PluginSession> s,
                                                          std::string method,
                                                          nlohmann::json params) {
    return rt::spawn(runtime.executor(), s->request(std::move(method), std::move(params)));
  }

  RpcResult<nlohmann::json> outcome(rt::TaskHandle<RpcResult<nlohmann::json>>& request) {
    return runtime.block_on(
        [&]() -> boost::asio::awaitable<RpcResult<nlohmann::json>> {
          auto r = co_await rt::timeout(10s, request.join());
          // A timeout or a task without a value becomes an ordinary error, "no end", so a stuck
          // request shows up as a failed comparison and not as a hang.
          if (!r || !r->has_value()) co_return std::unexpected(RpcCodecError::message("no end"));
          co_return std::move(**r);
        }());
  }

  // The inventory request the initial sync wrote, decoded.
  RpcMessage next_message() {
    // Uses EXPECT because ASSERT cannot leave a function that returns a value; after a failure the
    // caller gets an empty message and goes on.
    auto line = host.read_line();
    EXPECT_TRUE(line);
    auto message = decode_rpc_line(line.value_or(""));
    EXPECT_TRUE(message) << line.value_or("");
    return message.value_or(RpcMessage{});
  }

  // The second argument is a raw JSON member: id 1 with "result":{} gives
  // {"jsonrpc":"2.0","id":1,"result":{}} and the line feed that ends the message.
  void reply(std::int64_t id, std::string_view result_or_error_member) {
    host.write("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + "," +
               std::string(result_or_error_member) + "}\n");
  }

  // Order matters, as members are destroyed in reverse: the pipe closes first, then the runtime
  // goes, and the recorder outlives the runtime's threads, which may still log.
  test::LogRecorder logs{"qel_prov=debug"};
  rt::Runtime runtime{2};
  HostPipe host;
};

TEST_F(ProviderSessionTest, InitialSyncReportsTheInventoryWithTheTimeOfThePass) {
  auto provider = std::make_shared<RecordingProvider>(SyncParams{{{"n-1", "p-1"}}, std::nullopt});
  auto session = make_session();
  // The clock is read before the start and after the request arrives, so the time stamped by the
  // session must lie between the two, bounds included.
  const std::int64_t before = unix_millis();
  auto run = start(session, provider);

  RpcMessage request = next_message();
  const std::int64_t after = unix_millis();
  EXPECT_EQ(request.method, "provider.sync");
  EXPECT_EQ(request.id, 1);
  ASSERT_TRUE(request.params);
  EXPECT_EQ(request.params->at("vms"),
            nlohmann::json::parse(R"([{"node_id":"n-1","pool_id":"p-1"}])"));
  const auto at = request.params->at("inventory_at_ms").get<std::int64_t>();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);

  reply(1, R"("result":{"drop":["n-1"],"extra":true})");
  auto applied = provider->wait_applied(1);
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)[0].drop, std::vector<std::string>{"n-1"});

  // End of input is what lets run() return. Counting failures only after that makes sure none can
  // still be logged by it.
  host.end_input();
  EXPECT_TRUE(ended(run));
  EXPECT_EQ(logs.count("provider inventory sync failed"), 0u);
}

// The session fills in the time only where the provider left it unset; here 42 must reach the host
// as it is.
TEST_F(ProviderSessionTest, AnInventoryTimeOfTheProviderIsKept) {
  auto provider = std::make_shared<RecordingProvider>(SyncParams{{}, 42});
  auto session = make_session();
  auto run = start(session, provider);
  RpcMessage request = next_message();
  EXPECT_EQ(dump_rpc_value(*request.params), R"({"inventory_at_ms":42,"vms":[]})");
  reply(*request.id, R"("result":{})");
  auto applied = provider->wait_applied(1);
  ASSERT_TRUE(applied);
  EXPECT_TRUE((*applied)[0].drop.empty());
  host.end_input();
  EXPECT_TRUE(ended(run));
}

TEST_F(ProviderSessionTest, NoInventorySendsNothingAndLogsNothing) {
  auto provider = std::make_shared<RecordingProvider>(std::nullopt);
  auto session = make_session();
  auto run = start(session, provider);
  // Waiting for the call first gives the silence below a meaning; otherwise the session might not
  // have started yet.
  ASSERT_TRUE(provider->wait_inventory_calls(1));
  EXPECT_FALSE(host.read_line(50ms));
  // Ids start at 1, so this shows that no id was used up either.
  EXPECT_EQ(session->next_id(), 1);
  host.end_input();
  EXPECT_TRUE(ended(run));
  EXPECT_EQ(logs.count("provider inventory sync failed"), 0u);
}

// A failed pass logs once and hands nothing to the provider.
TEST_F(ProviderSessionTest, FailedSyncIsLoggedWithItsReason) {
  const struct {
    std::string answer;
    std::string error_prefix;
  } cases[] = {
      {R"("error":{"code":-5,"message":"inventory refused"})", "host error -5: inventory refused"},
      {R"("result":{"drop":"x"})", "encode/decode rpc message: invalid type: string \"x\""},
      {R"("result":null)", "encode/decode rpc message: invalid type: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case gets its own pipe and session, so ids begin again at 1 and the literal id in the
    // answer fits.
    HostPipe pipe;
    auto provider = std::make_shared<RecordingProvider>(SyncParams{});
    auto session = session_over(pipe);
    // The recorder is shared by all cases, so the count so far is the baseline and the wait is for
    // one more.
    const std::size_t failures = logs.count("provider inventory sync failed");
    auto run = start(session, provider);
    auto line = pipe.read_line();
    ASSERT_TRUE(line);
    pipe.write("{\"jsonrpc\":\"2.0\",\"id\":1," + c.answer + "}\n");
    ASSERT_TRUE(logs.wait_for("provider inventory sync failed", failures + 1));
    const auto events = logs.events();
    std::string error;
    for (const auto& e : events) {
      // Later matches overwrite earlier ones, which leaves the error of this case and not that of
      // a previous one.
      if (e.message == "provider inventory sync failed") error = e.fields.at("error");
    }
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
    EXPECT_TRUE(provider->applied().empty());
    pipe.end_input();
    EXPECT_TRUE(ended(run));
  }
}

TEST_F(ProviderSessionTest, WaitingRequestsFailWhenTheHostInputEnds) {
  auto provider = std::make_shared<RecordingProvider>(std::nullopt);
  auto session = make_session();
  auto run = start(session, provider);
  // The provider has no inventory, so this request is the only line the host gets. Reading it
  // before ending the input makes sure the request is already waiting; a later one would fail as
  // "stopped" instead.
  auto request = start_request(session, "provider.sync", nlohmann::json::object());
  ASSERT_TRUE(host.read_line());  // written, now waiting for its reply
  host.end_input();
  EXPECT_EQ(outcome(request).error().display(), "plugin session closed before host response");
  EXPECT_TRUE(ended(run));
  EXPECT_TRUE(session->is_stopped());
  EXPECT_TRUE(logs.wait_for("plugin session ended"));

  // Stopped: nothing is written and no id is taken.
  const std::int64_t next = session->next_id();
  // The session refuses before taking an id, so next_id() must not move.
  auto late = start_request(session, "provider.sync", nlohmann::json::object());
  EXPECT_EQ(outcome(late).error().display(), "plugin session stopped");
  EXPECT_EQ(session->next_id(), next);
  EXPECT_FALSE(host.read_line(50ms));
  EXPECT_EQ(session->post_command({.kind = SessionCommand::Kind::sync_now}).error().display(),
            "plugin session stopped");
}

// The main loop is not started, so the failure comes from the write itself: with the host's end
// closed, the socket reports a broken pipe, and the request gets that error instead of waiting for
// a reply.
TEST_F(ProviderSessionTest, AVanishedHostFailsTheWriteWithBrokenPipe) {
  auto session = make_session();
  host.close_host();
  auto request = start_request(session, "provider.sync", nlohmann::json::object());
  EXPECT_EQ(outcome(request).error().display(), "write to host: Broken pipe");
}

TEST_F(ProviderSessionTest, ProviderStopEndsTheSession) {
  auto provider = std::make_shared<RecordingProvider>(std::nullopt);
  auto session = make_session();
  auto run = start(session, provider);
  // A stop sent by the host reaches the provider through stop_requested() before the session ends,
  // unlike the stop command in the next test.
  host.write(kProviderStopLine);
  EXPECT_TRUE(ended(run));
  EXPECT_TRUE(provider->stop_was_requested());
  EXPECT_TRUE(session->is_stopped());
}

TEST_F(ProviderSessionTest, StopCommandEndsTheSessionAndLaterCommandsFail) {
  auto provider = std::make_shared<RecordingProvider>(std::nullopt);
  auto session = make_session();
  auto run = start(session, provider);
  ASSERT_TRUE(session->post_command({.kind = SessionCommand::Kind::stop}));
  EXPECT_TRUE(ended(run));
  // A stop posted from the plugin's side ends the session without calling the provider's
  // stop_requested().
  EXPECT_FALSE(provider->stop_was_requested());
  // Once stopped, the session refuses every command kind tried in these tests, even another stop.
  EXPECT_FALSE(session->post_command({.kind = SessionCommand::Kind::stop}));
}

TEST_F(ProviderSessionTest, CommandsRunASyncOrWriteANotification) {
  auto provider = std::make_shared<RecordingProvider>(SyncParams{});
  auto session = make_session();
  auto run = start(session, provider);
  // The initial sync is completed first, so the line read after sync_now can only be the commanded
  // pass, with id 2.
  auto initial = next_message();
  reply(*initial.id, R"("result":{})");
  ASSERT_TRUE(provider->wait_applied(1));

  ASSERT_TRUE(session->post_command({.kind = SessionCommand::Kind::sync_now}));
  auto second = next_message();
  EXPECT_EQ(second.method, "provider.sync");
  EXPECT_EQ(second.id, 2);
  reply(*second.id, R"("result":{"drop":["a"]})");
  ASSERT_TRUE(provider->wait_applied(2));

  ASSERT_TRUE(session->post_command({.kind = SessionCommand::Kind::notify,
                                     .method = "status",
                                     .params = nlohmann::json{{"ok", true}}}));
  // A notification carries no id and takes no reply, so the whole line can be compared as text.
  EXPECT_EQ(host.read_line(), "{\"jsonrpc\":\"2.0\",\"method\":\"status\",\"params\":{\"ok\":true}}\n");
  host.end_input();
  EXPECT_TRUE(ended(run));
}

TEST_F(ProviderSessionTest, PeriodicSyncRunsAfterEachPeriod) {
  auto provider = std::make_shared<RecordingProvider>(SyncParams{});
  // The first of the three passes below is the initial sync; the other two come from the timer.
  // Each is answered before the next is read.
  auto session = make_session({.sync_period = 20ms});
  auto run = start(session, provider);
  for (int pass = 0; pass < 3; ++pass) {
    auto request = next_message();
    EXPECT_EQ(request.method, "provider.sync");
    reply(request.id.value_or(0), R"("result":{})");
  }
  ASSERT_TRUE(provider->wait_applied(3));
  // With so short a period another pass may be waiting for its reply at this point; run() must end
  // all the same.
  host.end_input();
  EXPECT_TRUE(ended(run));
}

// Host requests go to the handler and are answered; replies to unknown ids, lines that are
// no message and lines over the limit are passed over.
TEST_F(ProviderSessionTest, AnswersHostRequestsAndPassesOverBadLines) {
  auto provider = std::make_shared<RecordingProvider>(std::nullopt);
  // The limit of 1024 bytes is well below the 5000 characters sent first, so that line is skipped
  // up to its line feed and the next one is read normally.
  auto session = make_session({.max_line = 1024});
  auto run = start(session, provider);
  host.write(std::string(5000, 'x') + "\n");
  host.write("not json\n");
  host.write("{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n");
  host.write("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"echo\",\"params\":[1,\"a\"]}\n");
  // This being the first line to come back also shows that none of the three bad lines was
  // answered.
  EXPECT_EQ(host.read_line(), "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":[1,\"a\"]}\n");
  host.write("{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"deploy\"}\n");
  EXPECT_EQ(host.read_line(),
            "{\"jsonrpc\":\"2.0\",\"id\":8,\"error\":{\"code\":-32601,\"message\":\"method not found\"}}\n");
  // The bad lines were sent ahead of both answered requests, so their log entries are expected to
  // exist by now, one for each kind.
  EXPECT_EQ(logs.count("host line too long; skipped"), 1u);
  EXPECT_EQ(logs.count("host line is not a json-rpc message; ignored"), 1u);
  EXPECT_EQ(logs.count("host reply for no waiting request; ignored"), 1u);
  host.end_input();
  EXPECT_TRUE(ended(run));
}

// Lines written by concurrent requests reach the host whole, one after another.
TEST_F(ProviderSessionTest, ConcurrentRequestsWriteWholeLines) {
  auto session = make_session();
  // Larger than the 65536 bytes HostPipe reads at once, so each line takes at least five reads.
  // Writes mixed into one another would give lines that fail to decode.
  const std::string big(300000, 'v');
  std::vector<rt::TaskHandle<RpcResult<nlohmann::json>>> requests;
  for (int i = 0; i < 8; ++i) {
    requests.push_back(start_request(session, "m" + std::to_string(i), nlohmann::json{{"v", big}}));
  }
  // Which request gets which id depends on scheduling, so ids are collected as they arrive and
  // checked only for being distinct.
  std::set<std::int64_t> ids;
  for (int i = 0; i < 8; ++i) {
    auto line = host.read_line();
    ASSERT_TRUE(line);
    auto message = decode_rpc_line(*line);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->params->at("v"), big);
    ids.insert(*message->id);
  }
  EXPECT_EQ(ids.size(), 8u);
  // The replies reach the requests once the main loop reads them.
  auto provider = std::make_shared<RecordingProvider>(std::nullopt);
  // Started only now: the eight requests were written without the main loop, and the provider has
  // no inventory, so no sync request joins them.
  auto run = start(session, provider);
  // Every reply holds the same value, so this checks that each waiting request is woken, not which
  // reply it got.
  for (std::int64_t id : ids) reply(id, R"("result":1)");
  for (auto& r : requests) EXPECT_EQ(outcome(r), nlohmann::json(1));
  host.end_input();
  EXPECT_TRUE(ended(run));
}

}  // namespace
}  // namespace qel::prov
