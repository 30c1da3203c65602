/*
 * Drives the plugin hub through in-memory queues instead of processes and a network. Host lines go
 * in by app name and come out at the app's input queue; frames for the server come out at the
 * queue last given to set_sender, where the tests read them as short texts. Opening a channel
 * hands back the first messages, and passing them to announce_first_messages sends them and fires
 * each app's one-shot signal. Announcements made outside that call run on the runtime, so tests
 * wait for those frames, whereas frames already queued are drained without waiting.
 */
#include "agent/plugins/plugin_hub.h"

#include <gtest/gtest.h>

#include <chrono>

#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "tests/agent/plugins/plugin_hub_testing.h"
#include "tests/support/log_recorder.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;

// A summary of a frame the hub produced, for comparing.
std::string describe(const v1::ClientFrame& f) {
  if (f.has_plugin_line()) return "line " + f.plugin_line().app() + " " + f.plugin_line().data();
  if (f.has_plugin_closed()) return "closed " + f.plugin_closed().app();
  return "other";
}

// A provider app as the hub sees it: its input queue's receiving end.
struct FakeApp {
  // Owns the guard whose destruction detaches the app by name, so dropping a FakeApp ends the
  // app's entry in the hub.
  PluginHub::Registered reg;
  rt::QueueReceiver<std::string> stdin_rx;
};

class PluginHubTest : public ::testing::Test {
 protected:
  FakeApp attach(std::string app, std::string first) {
    // The capacity is the hub's own constant, so tests can fill the queue exactly and know that
    // the next line is one too many.
    auto [tx, rx] = rt::queue_channel<std::string>(kPluginStdinCapacity);
    return {PluginHubTesting::register_app(*hub, std::move(app), std::move(first), std::move(tx)),
            std::move(rx)};
  }

  // The frames now queued, without waiting.
  std::vector<std::string> drain(rt::QueueReceiver<v1::ClientFrame>& rx) {
    std::vector<std::string> out;
    while (auto f = rx.try_recv()) out.push_back(describe(*f));
    return out;
  }

  std::string next_frame(rt::QueueReceiver<v1::ClientFrame>& rx) {
    return runtime.block_on([&]() -> boost::asio::awaitable<std::string> {
      auto f = co_await rt::timeout(5s, rx.recv());
      // Two layers can be empty: the outer one on a timeout, the inner one when the queue has
      // ended. Both become "nothing", so a missing frame fails a comparison and does not hang the
      // test.
      if (!f || !*f) co_return "nothing";
      co_return describe(**f);
    }());
  }

  bool fired(rt::OneshotReceiver<Announced>& rx) {
    return runtime.block_on([&]() -> boost::asio::awaitable<bool> {
      auto r = co_await rt::timeout(5s, rx.recv());
      // True only when the signal arrived within the limit and carried a value. A signal whose
      // sender was dropped gives an empty inner result and counts as not fired.
      co_return r && *r;
    }());
  }

  // Order matters: the recorder is built before the runtime's threads start and outlives them, and
  // the hub, which needs the runtime's executor, is built last and released first.
  test::LogRecorder logs{"qel_agent=debug"};
  rt::Runtime runtime{2};
  std::shared_ptr<PluginHub> hub = PluginHub::create(runtime.executor(), {.reannounce_delay = 1ms});
};

TEST_F(PluginHubTest, ChannelOpenReplaysFirstMessagesAndAnnouncesOnce) {
  auto web = attach("web", "hello-web\n");
  auto api = attach("api", "hello-api\n");

  // Both passes expect the same two messages, sorted by app name and not by attach order: a first
  // message stays with its entry after it was sent, so a reopened channel gets it again under the
  // next generation.
  for (std::uint64_t generation : {1u, 2u}) {
    auto [tx, rx] = rt::queue_channel<v1::ClientFrame>(512);
    auto attached = hub->set_sender(tx);
    EXPECT_EQ(attached.generation, generation);
    EXPECT_EQ(attached.first_messages,
              (std::vector<FirstMessage>{{"api", "hello-api\n"}, {"web", "hello-web\n"}}));
    runtime.block_on(announce_first_messages(hub, tx, std::move(attached.first_messages)));
    EXPECT_EQ(drain(rx),
              (std::vector<std::string>{"line api hello-api\n", "line web hello-web\n"}));
  }
  EXPECT_TRUE(fired(web.reg.announced));
  EXPECT_TRUE(fired(api.reg.announced));
}

TEST_F(PluginHubTest, AttachWhileChannelOpenAnnouncesAtOnce) {
  auto [tx, rx] = rt::queue_channel<v1::ClientFrame>(512);
  hub->set_sender(tx);
  auto web = attach("web", "first\n");
  // The announcement is a separate task, so the frame may not be queued yet when attach returns;
  // drain could miss it.
  EXPECT_EQ(next_frame(rx), "line web first\n");
  EXPECT_TRUE(fired(web.reg.announced));
}

TEST_F(PluginHubTest, ClosedChannelLeavesTheAppUnannouncedUntilTheNextOpen) {
  auto web = attach("web", "first\n");
  {
    auto [tx, rx] = rt::queue_channel<v1::ClientFrame>(512);
    auto attached = hub->set_sender(tx);
    // Closing the receiving end before the announcement makes its send fail, which must leave the
    // signal pending, neither fired nor dropped, for the next channel.
    rx.close();
    runtime.block_on(announce_first_messages(hub, tx, std::move(attached.first_messages)));
    hub->clear_sender(attached.generation);
  }
  EXPECT_FALSE(hub->current_sender());
  EXPECT_FALSE(web.reg.announced.try_recv());

  auto [tx, rx] = rt::queue_channel<v1::ClientFrame>(512);
  auto attached = hub->set_sender(tx);
  runtime.block_on(announce_first_messages(hub, tx, std::move(attached.first_messages)));
  EXPECT_TRUE(fired(web.reg.announced));
}

TEST_F(PluginHubTest, StaleClearKeepsTheNewerChannel) {
  auto [tx1, rx1] = rt::queue_channel<v1::ClientFrame>(512);
  auto [tx2, rx2] = rt::queue_channel<v1::ClientFrame>(512);
  auto first = hub->set_sender(tx1);
  auto second = hub->set_sender(tx2);
  // The older channel ends after its successor took over. Its generation no longer matches the
  // current one, so the clear must do nothing; only the second generation empties the slot.
  hub->clear_sender(first.generation);
  ASSERT_TRUE(hub->current_sender());
  EXPECT_EQ(hub->current_sender()->second, second.generation);
  hub->clear_sender(second.generation);
  EXPECT_FALSE(hub->current_sender());
}

TEST_F(PluginHubTest, HostLinesReachTheAppByteForByteOrAreDroppedWithAnEvent) {
  auto web = attach("web", "first\n");
  // Discards events logged while attaching, so the comparisons below see routing events alone.
  logs.take();

  hub->route_host_line("web", "no line feed");
  // The explicit length keeps the zero byte: built from the bare literal, the string would end
  // after "a". All four bytes must arrive.
  hub->route_host_line("web", std::string("a\0b\n", 4));
  EXPECT_EQ(web.stdin_rx.try_recv(), "no line feed");
  EXPECT_EQ(web.stdin_rx.try_recv(), std::string("a\0b\n", 4));

  hub->route_host_line("ghost", "x\n");
  // The two reads above emptied the queue, so exactly kPluginStdinCapacity lines fit and only the
  // following one is dropped.
  for (std::size_t i = 0; i < kPluginStdinCapacity; ++i) hub->route_host_line("web", "fill\n");
  hub->route_host_line("web", "one too many\n");
  EXPECT_EQ(logs.take(),
            (std::vector<std::string>{
                "debug qel_agent::plugin_hub host line for unknown provider app; dropping app=ghost",
                "warn qel_agent::plugin_hub provider stdin buffer full; dropping host line app=web"}));

  // The queue is still full here, yet the event must name the closed input and not the full
  // buffer.
  web.stdin_rx.close();
  hub->route_host_line("web", "late\n");
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                                  "debug qel_agent::plugin_hub provider stdin closed; dropping host line app=web"}));
}

TEST_F(PluginHubTest, DetachStopsTheAppAndTellsTheServer) {
  auto [tx, rx] = rt::queue_channel<v1::ClientFrame>(512);
  hub->set_sender(tx);
  auto web = attach("web", "first\n");
  EXPECT_EQ(next_frame(rx), "line web first\n");
  hub->route_host_line("web", "pending\n");

  hub->detach("web");
  // Lines routed before the detach keep their place: the app reads "pending", then the stop
  // request, then the end of its input.
  EXPECT_EQ(web.stdin_rx.try_recv(), "pending\n");
  EXPECT_EQ(web.stdin_rx.try_recv(), "{\"jsonrpc\":\"2.0\",\"method\":\"provider.stop\"}\n");
  EXPECT_EQ(runtime.block_on(web.stdin_rx.recv()), std::nullopt);  // input ends
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"closed web"}));

  hub->detach("web");
  web.reg.registration = PluginRegistration("web", hub);  // the old guard detaches again
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(PluginHubTest, DetachBeforeAnnouncementFailsTheSignalAndNeedsNoChannel) {
  auto web = attach("web", "first\n");
  { auto gone = std::move(web.reg.registration); }
  // The guard died at the end of the block above and took the unsent signal with it. The waiter
  // gets an empty result at once and does not wait forever for a channel.
  EXPECT_EQ(runtime.block_on(web.reg.announced.recv()), std::nullopt);
  EXPECT_EQ(web.stdin_rx.try_recv(), "{\"jsonrpc\":\"2.0\",\"method\":\"provider.stop\"}\n");
}

TEST_F(PluginHubTest, DetachDropsWhatDoesNotFitWithoutWaiting) {
  auto [tx, rx] = rt::queue_channel<v1::ClientFrame>(1);
  // Attached before the channel is set, so no announcement competes for the outbound queue's
  // single slot.
  auto web = attach("web", "first\n");
  hub->set_sender(tx);
  ASSERT_EQ(tx.try_send(v1::ClientFrame()), rt::TrySend::Sent);  // the outbound queue is full
  for (std::size_t i = 0; i < kPluginStdinCapacity; ++i) hub->route_host_line("web", "fill\n");

  hub->detach("web");
  std::size_t lines = 0;
  while (auto line = web.stdin_rx.try_recv()) {
    EXPECT_EQ(*line, "fill\n");
    ++lines;
  }
  // Only the fill lines arrive, so the stop request was dropped, and the outbound queue holds just
  // the blank frame, so the closed notice was dropped too.
  EXPECT_EQ(lines, kPluginStdinCapacity);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"other"}));
}

TEST_F(PluginHubTest, ReattachReplacesTheEntryAndTheOldGuardDetachesTheNewOne) {
  auto old_app = attach("web", "old\n");
  auto new_app = attach("web", "new\n");
  // Replacing an entry drops its signal and its input queue. The old app's input ends without a
  // stop request, since the first receive is already empty.
  EXPECT_EQ(runtime.block_on(old_app.reg.announced.recv()), std::nullopt);
  EXPECT_EQ(runtime.block_on(old_app.stdin_rx.recv()), std::nullopt);

  auto [tx, rx] = rt::queue_channel<v1::ClientFrame>(512);
  EXPECT_EQ(hub->set_sender(tx).first_messages, (std::vector<FirstMessage>{{"web", "new\n"}}));

  { auto gone = std::move(old_app.reg.registration); }
  // The old guard knows the app by name alone, so dropping it stops the newer app and leaves the
  // hub with no entries.
  EXPECT_EQ(new_app.stdin_rx.try_recv(), "{\"jsonrpc\":\"2.0\",\"method\":\"provider.stop\"}\n");
  EXPECT_TRUE(hub->set_sender(tx).first_messages.empty());
}

TEST_F(PluginHubTest, EveryServerCloseReannouncesTheFirstMessage) {
  auto web = attach("web", "first\n");
  auto [tx, rx] = rt::queue_channel<v1::ClientFrame>(512);
  hub->set_sender(tx);
  // The messages returned by set_sender are ignored, so both frames below come from these two
  // calls: requests are not merged, and one made this way also fires the signal.
  hub->reannounce_later("web");
  hub->reannounce_later("web");
  EXPECT_EQ(next_frame(rx), "line web first\n");
  EXPECT_EQ(next_frame(rx), "line web first\n");
  EXPECT_TRUE(fired(web.reg.announced));
}

}  // namespace
}  // namespace qel::agent
