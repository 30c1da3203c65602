/*
 * Runs the agent's bidirectional channel against a test server and checks both directions: server
 * pushes reach the node's hub, stores and notifiers, while replies, first messages and log batches
 * come back up. A typical test spawns run_channel or its supervisor on the runtime, takes the
 * server's end with next_channel, pushes and reads frames there, then ends the call and joins the
 * task. A Ping with a chosen nonce marks the point where earlier pushes have been dispatched. Two
 * tests stand apart from the fixture: one measures memory over hundreds of closed channels, the
 * other calls the frame dispatcher directly on a queue of two.
 */
#include "agent/channel/channel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "agent/apps/endpoint_store.h"
#include "agent/logs/log_buffer.h"
#include "agent/plugins/plugin_hub.h"
#include "agent/pool_loopback/pool_addresses.h"
#include "agent/session/channel_supervisor.h"
#include "agent/startup.h"
#include "app/endpoint_transition.h"
#include "log/dispatch.h"
#include "log/filter.h"
#include "proto/agent.pb.h"
#include "rt/allocator.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/agent/plugins/plugin_hub_testing.h"
#include "tests/support/agent_server.h"
#include "tests/support/eventually.h"
#include "tests/support/signing_key.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;
using test::AgentTestServer;
using test::Reply;
using test::ServerChannel;

// The events of the channel and the supervisor, as "<message> name=value ...".
class EventLog {
 public:
  // layer_ is declared before scope_ and so exists when make() takes its copy of the pointer; the
  // dispatch and this object then share one list of lines.
  EventLog() : layer_(std::make_shared<Layer>()), scope_(make(layer_)) {}
  // Returns a copy taken under the lock, because runtime threads may be adding lines meanwhile.
  std::vector<std::string> lines() const {
    std::lock_guard lock(layer_->mu);
    return layer_->lines;
  }
  // Compares whole lines, so the fields must match in number, order and value.
  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  struct Layer : log::Layer {
    mutable std::mutex mu;
    std::vector<std::string> lines;
    // Runs on the thread that emits the event. The text is put together before the lock is taken,
    // which leaves just the append inside it. A message "term ctrl" with the field op=resize
    // becomes "term ctrl op=resize".
    void on_event(const log::Event& e) override {
      std::string line(e.message);
      for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + f.value.to_text();
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
  };
  static std::shared_ptr<log::Dispatch> make(std::shared_ptr<Layer> layer) {
    auto d = std::make_shared<log::Dispatch>();
    // The filter keeps events of other modules out of the list, which a test compares as a whole.
    // The parse result is dereferenced unchecked, so the text must be a valid filter.
    d->add_layer(*log::parse_filter("qel_agent::channel=debug,qel_agent::runtime=debug"),
                 std::move(layer));
    return d;
  }
  std::shared_ptr<Layer> layer_;
  log::ScopedDispatch scope_;
};

CapturedLog log_record(std::string level, std::string message) {
  CapturedLog r;
  r.source = "agent/runtime";
  r.level = std::move(level);
  r.message = std::move(message);
  return r;
}

class ChannelTest : public ::testing::Test {
 protected:
  // The members are initialised by now, so node_ can share the hub and the certificates notifier
  // with the test, which watches them from outside the channel.
  ChannelTest() {
    node_.plugin_hub = hub_;
    node_.pool_addresses = PoolAddressWatch::channel();
    node_.endpoint_store = EndpointStore::create();
    node_.certificates_issued = certificates_;
  }

  // A provider app registered with the hub; its standard input is `stdin`.
  struct Provider {
    PluginHub::Registered registered;
    rt::QueueReceiver<std::string> stdin;
  };
  Provider provider(std::string app, std::string first_message) {
    // The hub gets the sending end and the test keeps the receiving end, where it reads what the
    // app would get on its standard input.
    auto [tx, rx] = rt::queue_channel<std::string>(8);
    return {PluginHubTesting::register_app(*hub_, std::move(app), std::move(first_message),
                                           std::move(tx)),
            std::move(rx)};
  }

  // A plain /bin/sh makes the terminal test independent of the user's login shell.
  ChannelInputs inputs() {
    return ChannelInputs{client_, buffer_, node_, heartbeat_wake_,
                         ChannelOptions{.terminal_shell = {"/bin/sh"}}};
  }

  // Client frames up to and including the Pong with this nonce; a Ping sent right before is
  // the barrier after which every earlier push has been dispatched.
  std::vector<v1::ClientFrame> until_pong(ServerChannel& ch, std::uint64_t nonce) {
    v1::ServerFrame ping;
    ping.mutable_ping()->set_nonce(nonce);
    EXPECT_TRUE(ch.push(ping));
    std::vector<v1::ClientFrame> frames;
    // The loop also ends when the stream does, and then the last frame is not the Pong; callers
    // that depend on the barrier check for that.
    while (auto f = ch.read<v1::ClientFrame>()) {
      frames.push_back(*f);
      // The has_pong() test matters for nonce 0: a frame of another kind also yields 0 from
      // pong().nonce(), the default value.
      if (f->has_pong() && f->pong().nonce() == nonce) break;
    }
    return frames;
  }

  EventLog events_;  // before the runtime: installed while no other thread emits
  // Declared ahead of the server, client and hub, and therefore destroyed after them; hub_ needs
  // its executor at construction. Members further down are gone before the runtime stops, so a
  // test has to end and join its channel task itself.
  rt::Runtime rt_{2};
  AgentTestServer server_;
  AgentServiceClient client_{server_.channel(), ProofSigner(test::signing_key(5)), "node-1"};
  std::shared_ptr<LogBuffer> buffer_ = std::make_shared<LogBuffer>();
  // With no delay, the first message goes up again right after a PluginClose instead of holding
  // the test up.
  std::shared_ptr<PluginHub> hub_ =
      PluginHub::create(rt_.executor(), PluginHub::Options{.reannounce_delay = 0ms});
  std::shared_ptr<rt::Notify> certificates_ = std::make_shared<rt::Notify>();
  std::shared_ptr<rt::Notify> heartbeat_wake_ = std::make_shared<rt::Notify>();
  NodeServices node_;
};

TEST_F(ChannelTest, EveryPushReachesItsOwner) {
  auto dnsprov = provider("dnsprov", "{\"hello\":1}\n");
  // Recorded before the channel opens, so that the snapshot sent on opening has one endpoint to
  // report.
  node_.endpoint_store->record("web", "http", app::Readiness::Ready, "");
  auto task = rt::spawn(rt_.executor(), run_channel(inputs()));
  auto ch = server_.next_channel();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->call().header("x-qel-node-id"), "node-1");
  EXPECT_TRUE(ch->call().header("x-qel-proof").has_value());

  // A certificates notice wakes whoever waits at that moment.
  auto waiter = rt::spawn(rt_.executor(), certificates_->notified());
  // Without this wait the push could be dispatched before the waiter is registered, and the notice
  // would pass it by.
  ASSERT_TRUE(rt::testing::eventually_blocking([&] { return certificates_->waiter_count() == 1; }));

  // The frames are sent in index order, and the expected event list at the end follows that order.
  std::vector<v1::ServerFrame> pushes(13);
  pushes[0].mutable_term_open()->set_session_id("t1");
  pushes[0].mutable_term_open()->set_cols(80);
  pushes[0].mutable_term_open()->set_rows(24);
  pushes[1].mutable_term_input()->set_session_id("t1");
  // The sum tells a run from an echo: a terminal may echo the typed text, which contains
  // $((40+2)), but "ready-42" appears only once the shell has evaluated it.
  pushes[1].mutable_term_input()->set_data("echo ready-$((40+2))\n");
  auto* ctrl = pushes[2].mutable_term_ctrl();
  ctrl->set_session_id("t1");
  ctrl->set_op("resize");
  ctrl->set_cols(120);
  ctrl->set_rows(40);
  pushes[3].mutable_plugin_line()->set_app("dnsprov");
  pushes[3].mutable_plugin_line()->set_data("{\"id\":1}\n");
  pushes[4].mutable_plugin_close()->set_app("dnsprov");
  // Traced through: revision 7 with web is applied, 6 with stale is dropped, and the second 7
  // replaces web with db, so db is the pool left in the store.
  const struct {
    std::size_t frame;
    std::uint64_t revision;
    const char* pool;
  } resolver_pushes[] = {{5, 7, "web"}, {6, 6, "stale"}, {7, 7, "db"}};
  for (const auto& r : resolver_pushes) {
    auto* state = pushes[r.frame].mutable_resolver_state();
    state->set_project("p1");
    state->set_suffix("corp.internal");
    state->set_revision(r.revision);  // lower: stale; equal: applied
    state->add_pools()->set_pool(r.pool);
  }
  auto* addrs = pushes[8].mutable_member_addresses();
  addrs->set_revision(5);
  addrs->add_addresses()->set_address("203.0.113.7");
  addrs->add_addresses()->set_address("203.0.113.8");
  // It carries no addresses, hence held=0 in its event; if it were applied, it would empty the
  // list of two.
  pushes[9].mutable_member_addresses()->set_revision(4);  // lower: stale
  auto* again = pushes[10].mutable_member_addresses();      // equal: applied
  again->set_revision(5);
  again->add_addresses()->set_address("203.0.113.9");
  pushes[11].mutable_certificates_issued()->add_names("web");
  pushes[11].mutable_certificates_issued()->add_names("api");
  // pushes[12] has no member: nothing happens.
  for (const auto& p : pushes) ASSERT_TRUE(ch->push(p));

  auto frames = until_pong(*ch, 7);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().has_pong());
  auto opened = std::find_if(frames.begin(), frames.end(),
                             [](const auto& f) { return f.has_term_opened(); });
  ASSERT_NE(opened, frames.end());
  EXPECT_EQ(opened->term_opened().session_id(), "t1");
  EXPECT_TRUE(opened->term_opened().ok());
  // The shell runs the typed line; its output comes up as TermOutput.
  std::string output;
  // Terminal output comes in pieces of no fixed size, so "ready-42" may be split over two frames;
  // joining the pieces first makes the search reliable.
  auto collect = [&](const v1::ClientFrame& f) {
    if (f.has_term_output()) output += f.term_output().data();
  };
  std::for_each(frames.begin(), frames.end(), collect);
  // The Pong is no barrier for the shell, which works at its own pace, so reading goes on past it
  // until the output appears.
  while (output.find("ready-42") == std::string::npos) {
    auto f = ch->read<v1::ClientFrame>();
    ASSERT_TRUE(f) << output;
    collect(*f);
  }
  // The join finishes only when the notice has woken the waiter.
  EXPECT_TRUE(rt_.block_on(waiter.join()).has_value());
  // The server's line reached the provider's standard input.
  EXPECT_EQ(rt_.block_on(dnsprov.stdin.recv()), "{\"id\":1}\n");
  // The first message went up when the channel opened, and again after the PluginClose.
  auto first_messages = [&] {
    return std::count_if(frames.begin(), frames.end(), [](const auto& f) {
      return f.has_plugin_line() && f.plugin_line().app() == "dnsprov" &&
             f.plugin_line().data() == "{\"hello\":1}\n";
    });
  };
  while (first_messages() < 2) {
    auto f = ch->read<v1::ClientFrame>();
    ASSERT_TRUE(f);
    frames.push_back(*f);
  }
  // The first message leads the stream, ahead of the replies to the pushes.
  EXPECT_TRUE(frames.front().has_plugin_line());
  EXPECT_TRUE(dnsprov.registered.announced.try_recv().has_value());
  // The endpoint statuses were re-asserted.
  EXPECT_TRUE(server_.wait_for_calls("ReportEndpointStatusSnapshot", 1));

  ch->finish(0);
  // Two results are nested here: the outer one says that the task ran to its end, the inner one is
  // what run_channel returned. Status 0 from the server makes both a success.
  auto ended = rt_.block_on(task.join());
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());

  EXPECT_FALSE(hub_->current_sender().has_value());  // detached at the end
  // Applied addresses and resolver state stay in the node's stores after the channel has ended.
  auto pool = node_.pool_addresses->current();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->revision, 5u);
  ASSERT_EQ(pool->entries.size(), 1u);
  EXPECT_EQ(pool->entries[0].address.to_string(), "203.0.113.9");
  auto resolver = node_.resolver_store.current();
  ASSERT_TRUE(resolver);
  EXPECT_EQ(resolver->revision, 7u);
  ASSERT_EQ(resolver->pools.size(), 1u);
  EXPECT_EQ(resolver->pools[0].name, "db");

  // Compared as a whole and in order. The terminal input, the plugin line and close, the Ping and
  // the empty frame leave no event here.
  const std::vector<std::string> expected_events = {
      "opening bidirectional channel node_id=node-1",
      "bidirectional channel open node_id=node-1",
      "term open node_id=node-1 session_id=t1 cols=80 rows=24",
      "term ctrl node_id=node-1 session_id=t1 op=resize",
      "resolver state applied node_id=node-1 project=p1 revision=7",
      "stale resolver state ignored node_id=node-1 project=p1 revision=6",
      "resolver state applied node_id=node-1 project=p1 revision=7",
      "pool addresses applied node_id=node-1 revision=5 held=2",
      "stale pool addresses ignored node_id=node-1 revision=4 held=0",
      "pool addresses applied node_id=node-1 revision=5 held=1",
      "public certificates issued; re-converging apps node_id=node-1 services=web,api",
      "server closed the channel stream node_id=node-1",
  };
  // The snapshot task logs its own event, at no fixed place among the pushes.
  auto lines = events_.lines();
  // Removed by its full text, so a snapshot with another endpoint count would stay in the list and
  // fail the comparison.
  std::erase(lines, "endpoint status snapshot re-asserted node_id=node-1 endpoints=1");
  EXPECT_EQ(lines, expected_events);
}

// Two terminates arrive while nobody waits, yet the notifier keeps a single wake-up: the first
// wait returns at once and the second runs into its timeout.
TEST_F(ChannelTest, TerminateWakesTheNextHeartbeatWaitOnce) {
  auto task = rt::spawn(rt_.executor(), run_channel(inputs()));
  auto ch = server_.next_channel();
  ASSERT_TRUE(ch);
  v1::ServerFrame terminate;
  // Calling the mutable accessor is enough to select this member of the frame, although nothing is
  // set in it.
  terminate.mutable_terminate();
  ASSERT_TRUE(ch->push(terminate));
  ASSERT_TRUE(ch->push(terminate));
  // Both pushes must be dispatched before the first wait. A second one arriving after that wait
  // had used up the wake-up would store another and break the quiet check.
  until_pong(*ch, 1);
  EXPECT_TRUE(rt_.block_on(rt::timeout(rt::testing::kBound, heartbeat_wake_->notified())));
  EXPECT_FALSE(rt_.block_on(rt::timeout(rt::testing::kQuiet, heartbeat_wake_->notified())));
  EXPECT_TRUE(events_.has("terminate pushed by server; heartbeating now node_id=node-1"));
  ch->finish(0);
  static_cast<void>(rt_.block_on(task.join()));  // waits for its end, whatever it was
}

TEST_F(ChannelTest, PingsAreAnsweredInOrderWithTheirNonces) {
  auto task = rt::spawn(rt_.executor(), run_channel(inputs()));
  auto ch = server_.next_channel();
  ASSERT_TRUE(ch);
  // Zero is the field's default value and still has to be answered like the others. One Pong per
  // round shows that none is doubled or left over from the round before.
  for (std::uint64_t nonce : {7u, 0u, 9u}) {
    auto frames = until_pong(*ch, nonce);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](auto& f) { return f.has_pong(); }),
              1);
  }
  // Status 14 is gRPC's UNAVAILABLE. Unlike a finish with 0, it comes back as the inner error, and
  // its text goes into the event.
  ch->finish(14, "going away");
  auto ended = rt_.block_on(task.join());
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().code, StatusCode::Unavailable);
  EXPECT_TRUE(events_.has(
      "channel stream error node_id=node-1 code=Unavailable error=going away"));
}

TEST_F(ChannelTest, FirstMessagesAreReplayedBeforeAnyLogBatch) {
  auto a = provider("a", "{\"a\":1}\n");
  auto b = provider("b", "{\"b\":1}\n");
  // Captured before the channel opens, so it is backlog that could go up straight away, yet it has
  // to come third, behind both first messages.
  buffer_->capture(log_record("info", "old"));
  auto task = rt::spawn(rt_.executor(), run_channel(inputs()));
  auto ch = server_.next_channel();
  ASSERT_TRUE(ch);
  auto first = ch->read<v1::ClientFrame>();
  auto second = ch->read<v1::ClientFrame>();
  auto third = ch->read<v1::ClientFrame>();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->plugin_line().app(), "a");
  EXPECT_EQ(first->plugin_line().data(), "{\"a\":1}\n");
  EXPECT_EQ(second->plugin_line().app(), "b");
  ASSERT_TRUE(third->has_log_batch());
  EXPECT_EQ(third->log_batch().records(0).message(), "old");
  EXPECT_TRUE(a.registered.announced.try_recv().has_value());
  EXPECT_TRUE(b.registered.announced.try_recv().has_value());
  ch->finish(0);
  static_cast<void>(rt_.block_on(task.join()));  // waits for its end, whatever it was
}

TEST_F(ChannelTest, ARefusedOpenIsReturnedAndAttachesNothing) {
  // Status 7 is gRPC's PERMISSION_DENIED. The call never opens, so run_channel returns by itself
  // and can be awaited directly without a server end to finish.
  server_.reply_once("OpenChannel", Reply::status(7, "no"));
  auto ended = rt_.block_on(run_channel(inputs()));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, StatusCode::PermissionDenied);
  EXPECT_FALSE(hub_->current_sender().has_value());
}

TEST_F(ChannelTest, LogsAreShippedOnceAndEachReopenedChannelSendsTheBacklogAgain) {
  auto capture = [&](std::string message) {
    // Records at warn level are flushed at once, so the live ones do not wait for a periodic
    // flush.
    buffer_->capture(log_record("warn", std::move(message)));
  };
  // The messages of the log batches of a channel, up to and including `last`.
  auto messages_until = [](ServerChannel& ch, const std::string& last) {
    std::vector<std::string> out;
    while (auto f = ch.read<v1::ClientFrame>()) {
      // A frame of another kind gives an empty batch here and adds nothing.
      for (const auto& r : f->log_batch().records()) out.push_back(r.message());
      // Checked after a whole frame, so `last` has to be the newest record captured at that time;
      // with a later one in the same batch the loop would read on.
      if (!out.empty() && out.back() == last) break;
    }
    return out;
  };
  capture("b0");
  capture("b1");
  ChannelSupervisorOptions options;
  // Replaces the supervisor's pause before reopening with one that returns at once.
  options.sleep = [](std::chrono::nanoseconds) -> boost::asio::awaitable<void> { co_return; };
  auto supervisor = rt::spawn(rt_.executor(), run_channel_supervisor(inputs(), options));

  auto first = server_.next_channel();
  ASSERT_TRUE(first);
  EXPECT_EQ(messages_until(*first, "b1"), (std::vector<std::string>{"b0", "b1"}));
  // Captured after b1 was read from the channel, when the backlog is already out, so this one
  // takes the live path.
  capture("live0");
  EXPECT_EQ(messages_until(*first, "live0"), std::vector<std::string>{"live0"});
  first->finish(0);
  // Whether the first channel still picks this up does not matter: the record stays in the buffer,
  // and the second channel sends the buffer from its start.
  capture("between");

  auto second = server_.next_channel();
  ASSERT_TRUE(second);
  capture("live1");
  // live1 may fall into the backlog or follow it live. Either way the order is the same and it
  // must appear once.
  EXPECT_EQ(messages_until(*second, "live1"),
            (std::vector<std::string>{"b0", "b1", "live0", "between", "live1"}));
  // The supervisor would keep reopening channels, so the test aborts it; the server then sees the
  // open call cancelled.
  supervisor.abort();
  static_cast<void>(rt_.block_on(supervisor.join()));  // the abort is the join's result
  EXPECT_TRUE(second->wait_over());
  EXPECT_TRUE(second->cancelled());
}

// The resident memory of this process, in KiB (VmRSS).
std::int64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   12345 kB" the six characters of the label are cut off, stoll skips the blanks
    // and stops before the unit, giving 12345. Without such a line the result is -1.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// Channels that the server closes leave nothing behind. Set up as in the agent: its allocator
// setting, its log capture (each channel's own events are captured, and every later channel
// sends them up again with the backlog), a runtime of its size and the node's services it
// dispatches to. After 500 more closed channels the process holds at most a few MB over what it held
// after the first 50, most of it the capture buffer filling up. (With an allocator arena per
// thread it held about 12 MB more.)
TEST(ChannelMemory, ChannelsTheServerClosesLeaveNoMemoryBehind) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's quarantine holds freed memory: resident size says nothing";
#endif
  // Comes first because the runtime below starts threads, and allocator arenas are handed out as
  // threads allocate.
  rt::limit_malloc_arenas(kMallocArenas);
  auto buffer = std::make_shared<LogBuffer>();
  // Gives the channels a backlog to send from the very first one on.
  for (int i = 0; i < 100; ++i) buffer->capture(log_record("info", "record " + std::to_string(i)));
  auto dispatch = std::make_shared<log::Dispatch>();
  dispatch->add_layer(capture_filter(), std::make_shared<CaptureLayer>(buffer));
  log::ScopedDispatch capture(dispatch);  // before the runtime: installed while nothing emits
  rt::Runtime runtime;
  AgentTestServer server;
  auto hub = PluginHub::create(runtime.executor(), PluginHub::Options{.reannounce_delay = 0ms});
  auto [provider_stdin, provider_lines] = rt::queue_channel<std::string>(8);
  auto registered =
      PluginHubTesting::register_app(*hub, "dnsprov", "{\"hello\":1}\n", std::move(provider_stdin));
  NodeServices node;
  node.plugin_hub = hub;
  node.pool_addresses = PoolAddressWatch::channel();
  node.endpoint_store = EndpointStore::create();
  node.endpoint_store->record("web", "http", app::Readiness::Ready, "");
  node.certificates_issued = std::make_shared<rt::Notify>();
  ChannelInputs inputs{
      AgentServiceClient(server.channel(), ProofSigner(test::signing_key(5)), "node-1"), buffer,
      node, std::make_shared<rt::Notify>(), {}};
  ChannelSupervisorOptions options;
  // No pause between channels, or 550 reopenings would add up.
  options.sleep = [](std::chrono::nanoseconds) -> boost::asio::awaitable<void> { co_return; };
  auto supervisor = rt::spawn(runtime.executor(), run_channel_supervisor(inputs, options));
  auto close_channels = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto ch = server.next_channel();
      ASSERT_TRUE(ch);
      ASSERT_TRUE(ch->read_bytes());  // served: the first message or the log backlog came up
      ch->finish(0);
      // Waits until the closed call is over, so that calls do not pile up and blur the
      // measurement.
      ASSERT_TRUE(ch->wait_over());
    }
  };
  close_channels(50);
  const std::int64_t warm = resident_kib();
  close_channels(500);
  const std::int64_t grown = resident_kib() - warm;
  // The limit is 6144 KiB, about 12 KiB for each of the 500 channels; a leak of 13 KiB per channel
  // would come to 6500 and fail.
  EXPECT_LT(grown, 6 * 1024) << "KiB more after 500 closed channels";
  RecordProperty("resident_kib_growth_after_500_closes", std::to_string(grown));
  supervisor.abort();
  static_cast<void>(runtime.block_on(supervisor.join()));  // the abort is the join's result
}

TEST(ChannelDispatch, PongWaitsForRoomBehindQueuedFramesAndEndsOnAClosedQueue) {
  EventLog events;
  rt::Runtime runtime(2);
  auto [out, frames] = rt::queue_channel<v1::ClientFrame>(2);
  // Fills both places of the queue, so that the Pong finds no room.
  for (int i = 0; i < 2; ++i) {
    v1::ClientFrame f;
    f.mutable_term_output()->set_session_id("s" + std::to_string(i));
    ASSERT_EQ(out.try_send(std::move(f)), rt::TrySend::Sent);
  }
  NodeServices node;
  auto ctx = std::make_shared<DispatchContext>(DispatchContext{"node-1", out, &node, nullptr, {}});
  v1::ServerFrame ping;
  ping.mutable_ping()->set_nonce(7);
  auto answered = rt::spawn(runtime.executor(), dispatch_server_frame(ping, *ctx));
  // A waiting sender shows that the dispatcher holds the Pong back instead of dropping it or
  // overtaking s0 and s1.
  ASSERT_TRUE(rt::testing::eventually_blocking([&] { return out.waiting_senders() == 1; }));
  // Taking s0 frees one place; the Pong moves in behind s1, and the dispatch can finish with true,
  // meaning that the channel goes on.
  EXPECT_EQ(frames.try_recv()->term_output().session_id(), "s0");
  auto joined = runtime.block_on(answered.join());
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(*joined);
  EXPECT_EQ(frames.try_recv()->term_output().session_id(), "s1");
  EXPECT_EQ(frames.try_recv()->pong().nonce(), 7u);

  // An empty frame does nothing at all.
  EXPECT_TRUE(runtime.block_on(dispatch_server_frame(v1::ServerFrame(), *ctx)));
  EXPECT_FALSE(frames.try_recv().has_value());
  EXPECT_TRUE(events.lines().empty());

  { auto closing = std::move(frames); }
  // The receiver was moved into the inner scope and destroyed there, which closes the queue. The
  // Ping can no longer be answered, and false tells the channel loop to end.
  EXPECT_FALSE(runtime.block_on(dispatch_server_frame(ping, *ctx)));
  EXPECT_EQ(events.lines(),
            std::vector<std::string>{"outbound channel closed; ending channel loop node_id=node-1"});
}

}  // namespace
}  // namespace qel::agent
