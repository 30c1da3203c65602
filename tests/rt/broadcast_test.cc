/*
 * Checks a channel that hands each item to all current receivers from a ring of fixed size.
 * Sending never waits for a slow receiver: old items are overwritten, and the receiver learns how
 * many it missed. The tests also pin the receiver count that send() returns and the moment at
 * which the channel reports itself closed.
 */
#include "rt/broadcast.h"

#include <gtest/gtest.h>

#include <vector>

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/support/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;

TEST(Broadcast, LaggingReceiverGetsTheExactMissedCountThenTheOldestHeld) {
  Runtime rt(2);
  auto [tx, rx] = broadcast_channel<int>(4);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 1u);

  auto first = rt.block_on(rx.recv());
  // Ten items into four places lose 0 to 5. The lag is reported alone, without a value, and the
  // next read starts at 6.
  EXPECT_FALSE(first.value.has_value());
  EXPECT_EQ(first.lagged, 6u);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) {
    auto r = rt.block_on(rx.recv());
    ASSERT_TRUE(r.value.has_value());
    EXPECT_EQ(r.lagged, 0u);
    got.push_back(*r.value);
  }
  EXPECT_EQ(got, (std::vector<int>{6, 7, 8, 9}));
  EXPECT_TRUE(rx.try_recv().empty);

  // Lag is counted again from where the receiver stands.
  for (int i = 10; i < 15; ++i) tx.send(i);
  // Five more items, 10 to 14, push out only 10.
  EXPECT_EQ(rx.try_recv().lagged, 1u);
  EXPECT_EQ(rx.try_recv().value, std::optional<int>(11));
}

TEST(Broadcast, SubscriberSeesOnlyLaterItemsAndSendCountsReceivers) {
  auto [tx, rx] = broadcast_channel<int>(8);
  tx.send(1);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(late.try_recv().value, std::optional<int>(2));
  EXPECT_EQ(rx.try_recv().value, std::optional<int>(1));
  {
    // Moving into a local that ends with the block drops the receiver; the moved-from one must no
    // longer count.
    auto gone = std::move(late);
  }
  EXPECT_EQ(tx.send(3), 1u);
  {
    auto dropped = std::move(rx);
  }
  EXPECT_EQ(tx.send(4), 0u) << "kept in the ring without receivers";
}

awaitable<std::vector<int>> collect(BroadcastReceiver<int> rx) {
  std::vector<int> out;
  for (;;) {
    auto r = co_await rx.recv();
    if (r.closed) co_return out;
    // A lag report has neither value nor closed flag, so the loop just reads on.
    if (r.value) out.push_back(*r.value);
  }
}

TEST(Broadcast, ClosedOnlyWhenTheLastSenderCopyGoesAndAllIsDrained) {
  Runtime rt(2);
  auto [tx, rx] = broadcast_channel<int>(16);
  auto h = spawn(rt.executor(), collect(std::move(rx)));
  auto copy = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  // `copy` still keeps the channel open. The timeout gives up only this wait; the task goes on and
  // is joined again below.
  EXPECT_FALSE(rt.block_on(timeout(testing::kQuiet, h.join())).has_value());
  copy.send(2);
  { auto gone = std::move(copy); }
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace qel::rt
