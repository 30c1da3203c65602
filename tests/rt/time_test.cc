/*
 * Covers sleeping, timeouts, selecting between awaits and cancelling a sleep. Beyond the returned
 * values, the tests check that the losing operation is gone, since a leftover waiter could take a
 * later item or notification.
 */
#include "rt/time.h"

#include <gtest/gtest.h>

#include <thread>

#include "rt/notify.h"
#include "rt/queue.h"
#include "rt/runtime.h"
#include "tests/support/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;
using std::chrono::milliseconds;
using testing::kBound;
using testing::kQuiet;

awaitable<int> value_after(milliseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

TEST(Time, TimeoutGivesTheResultInTime) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(timeout(kBound, value_after(milliseconds(1), 3))), std::optional<int>(3));
  // A timed operation without a value reports only whether it ended in time.
  EXPECT_TRUE(rt.block_on(timeout(kBound, sleep_for(milliseconds(1)))));
}

TEST(Time, TimeoutCancelsTheInnerOperation) {
  Runtime rt(2);
  auto n = std::make_shared<Notify>();
  EXPECT_FALSE(rt.block_on(timeout(kQuiet, n->notified())));
  EXPECT_EQ(n->waiter_count(), 0u) << "the timed-out wait is gone";

  auto [tx, rx] = queue_channel<int>(1);
  EXPECT_EQ(rt.block_on(timeout(kQuiet, rx.recv())), std::nullopt);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  // The timed-out recv() came first in line; had it stayed registered, it could have taken this
  // item.
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1)) << "the item was not taken by the dead recv";
}

TEST(Time, SelectCancelsTheLosers) {
  Runtime rt(2);
  auto a = std::make_shared<Notify>();
  auto b = std::make_shared<Notify>();
  // Notified before anyone waits, the notification is kept, so the wait on b can end at once. It
  // is the second alternative, hence index 1.
  b->notify_one();
  auto r = rt.block_on(a->notified() || b->notified() || value_after(kBound, 1));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_EQ(a->waiter_count(), 0u);
  // The loser's cancellation did not eat a later notification.
  a->notify_one();
  EXPECT_TRUE(rt.block_on(timeout(kBound, a->notified())));
}

// The token under test is a child of the one cancelled, so these rows also show cancellation
// passing down. Rows expecting false ask for a sleep of kBound, which only a cancel cuts short.
TEST(Time, SleepOrCancel) {
  Runtime rt(2);
  const struct {
    const char* name;
    bool cancel_before;
    bool cancel_during;
    milliseconds sleep;
    bool slept;
  } cases[] = {
      {"not cancelled", false, false, milliseconds(1), true},
      {"cancelled before", true, false, kBound, false},
      {"cancelled from another thread while sleeping", false, true, kBound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken root;
    auto token = root.child();
    if (c.cancel_before) root.cancel();
    std::jthread canceller;
    if (c.cancel_during) {
      canceller = std::jthread([root] {
        std::this_thread::sleep_for(kQuiet);
        root.cancel();
      });
    }
    EXPECT_EQ(rt.block_on(sleep_or_cancel(c.sleep, token)), c.slept);
  }
}

}  // namespace
}  // namespace qel::rt
