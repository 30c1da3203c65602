/*
 * Exercises Notify with waiting coroutines on a two-thread runtime: stored permits, waking one
 * waiter or all, and cancellation. A wait that should not finish is shown by a timeout returning
 * false.
 */
#include "rt/notify.h"

#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/support/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;
using testing::kBound;
using testing::kQuiet;

// Taking the shared_ptr by value keeps the Notify alive in the coroutine frame for as long as the
// wait lasts.
awaitable<void> wait_on(std::shared_ptr<Notify> n) { co_await n->notified(); }

TEST(Notify, NotifyOneStoresOnePermitAtMost) {
  Runtime rt(2);
  auto n = std::make_shared<Notify>();
  n->notify_one();
  n->notify_one();
  EXPECT_TRUE(rt.block_on(timeout(kQuiet, n->notified())));
  EXPECT_FALSE(rt.block_on(timeout(kQuiet, n->notified()))) << "only one permit is kept";
}

TEST(Notify, NotifyWaitersWakesCurrentWaitersAndStoresNothing) {
  Runtime rt(2);
  auto n = std::make_shared<Notify>();
  // With nobody waiting this call has no effect, so the wait below times out.
  n->notify_waiters();
  EXPECT_FALSE(rt.block_on(timeout(kQuiet, n->notified())));

  std::vector<TaskHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn(rt.executor(), wait_on(n)));
  // The waiters must be registered first: notify_waiters stores nothing, so one arriving later
  // would sleep on and its join would hang.
  ASSERT_TRUE(testing::eventually_blocking([&] { return n->waiter_count() == 3; }));
  n->notify_waiters();
  for (auto& w : waiters) EXPECT_TRUE(rt.block_on(w.join()).has_value());
  EXPECT_FALSE(rt.block_on(timeout(kQuiet, n->notified())));
}

TEST(Notify, NotifyOneWakesOneWaiterOldestFirst) {
  Runtime rt(2);
  auto n = std::make_shared<Notify>();
  auto first = spawn(rt.executor(), wait_on(n));
  // Waiting for the first to register before spawning the second fixes their order in the queue.
  ASSERT_TRUE(testing::eventually_blocking([&] { return n->waiter_count() == 1; }));
  auto second = spawn(rt.executor(), wait_on(n));
  ASSERT_TRUE(testing::eventually_blocking([&] { return n->waiter_count() == 2; }));
  n->notify_one();
  EXPECT_TRUE(rt.block_on(first.join()).has_value());
  EXPECT_EQ(n->waiter_count(), 1u);
  EXPECT_FALSE(second.is_finished());
  n->notify_one();
  EXPECT_TRUE(rt.block_on(second.join()).has_value());
}

TEST(Notify, CancelledWaiterLeavesNoTraceAndLosesNoPermit) {
  Runtime rt(2);
  auto n = std::make_shared<Notify>();
  // The timeout cancels the wait, which must also remove its entry from the waiter count.
  EXPECT_FALSE(rt.block_on(timeout(kQuiet, n->notified())));
  EXPECT_EQ(n->waiter_count(), 0u);
  n->notify_one();  // nobody waits: stored, not spent on the cancelled waiter
  EXPECT_TRUE(rt.block_on(timeout(kBound, n->notified())));
}

}  // namespace
}  // namespace qel::rt
