/*
 * Exercises a channel that holds one current value and lets each receiver track which version it
 * has seen. Sending replaces or edits the value, changed() waits for an unseen version, and
 * borrow_and_update() marks the current one seen. Receivers are copied into tasks by value, so
 * each copy keeps its own position.
 */
#include "rt/watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/support/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;
using testing::kQuiet;

TEST(Watch, ChangedSeesNewVersionsUntilMarkedSeen) {
  Runtime rt(2);
  auto [tx, rx] = watch_channel<std::string>("a");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), "a");
  // The initial value counts as seen, so changed() is still waiting when the timeout ends it.
  EXPECT_FALSE(rt.block_on(timeout(kQuiet, rx.changed())).has_value());

  tx.send("b");
  tx.send_modify([](std::string& s) { s += "c"; });
  EXPECT_TRUE(rx.has_changed());
  // Two sends before this point lead to one report, and the receiver finds only the final "bc".
  EXPECT_EQ(rt.block_on(rx.changed()), true);
  EXPECT_EQ(rx.borrow(), "bc");
  EXPECT_TRUE(rx.has_changed()) << "borrow() marks nothing";
  EXPECT_EQ(rx.borrow_and_update(), "bc");
  EXPECT_FALSE(rx.has_changed());
}

// Waits for one change and returns the value, or nullopt when changed() reports that the channel
// closed.
awaitable<std::optional<int>> next_value(WatchReceiver<int> rx) {
  const bool changed = co_await rx.changed();
  if (!changed) co_return std::nullopt;
  co_return rx.borrow_and_update();
}

TEST(Watch, WaitingReceiverWakesOnSend) {
  Runtime rt(2);
  auto [tx, rx] = watch_channel<int>(0);
  auto h = spawn(rt.executor(), next_value(rx));
  // Besides showing that nothing has changed yet, this pause gives the spawned task time to park.
  EXPECT_FALSE(rt.block_on(timeout(kQuiet, rx.changed())).has_value());
  tx.send(9);
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::optional<int>(9));
}

TEST(Watch, ClosedWhenTheSenderGoesAfterUnseenValuesAreReported) {
  Runtime rt(2);
  auto [tx, rx] = watch_channel<int>(0);
  auto waiting = spawn(rt.executor(), next_value(rx));
  // Copied before the send, so it has not seen the value 1 either.
  auto other = rx;
  {
    auto sender = std::move(tx);
    sender.send(1);
  }
  EXPECT_TRUE(rt.block_on(other.changed())) << "the last value is still unseen";
  EXPECT_EQ(other.borrow_and_update(), 1);
  // The last value is now seen and no sender is left, so changed() gives false instead of waiting.
  EXPECT_FALSE(rt.block_on(other.changed()));
  EXPECT_EQ(*rt.block_on(waiting.join()), std::optional<int>(1));

  auto [tx2, rx2] = watch_channel<int>(0);
  auto parked = spawn(rt.executor(), next_value(rx2));
  EXPECT_FALSE(rt.block_on(timeout(kQuiet, rx2.changed())).has_value());
  { auto gone = std::move(tx2); }
  EXPECT_EQ(*rt.block_on(parked.join()), std::nullopt) << "a parked receiver is woken by the close";
}

// A new subscriber counts the present value as seen, while rx, older than the send, still has it
// to see. The count goes from 1 to 3 with late and its copy, and back to 1 when they go.
TEST(Watch, SubscribeStartsAtTheCurrentValueAndCountsReceivers) {
  auto [tx, rx] = watch_channel<int>(0);
  tx.send(1);
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    auto late = tx.subscribe();
    auto copy = late;
    EXPECT_EQ(tx.receiver_count(), 3u);
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(late.borrow(), 1);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.borrow(), 1);
}

}  // namespace
}  // namespace qel::rt
