/*
 * Checks cancellation tokens that form a tree: cancelling one reaches its descendants and never
 * its ancestors. Coroutines wait on cancelled(), which must wake from any thread and can itself be
 * abandoned. Copies of a token share one state.
 */
#include "rt/cancel.h"

#include <gtest/gtest.h>

#include <thread>

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/support/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;
using testing::kQuiet;

// Takes the token by value, so the coroutine's frame keeps its own copy for as long as it waits.
awaitable<int> wait_then(CancellationToken token, int v) {
  co_await token.cancelled();
  co_return v;
}

TEST(CancellationToken, CancelFromAnotherOsThreadWakesWaitingTask) {
  Runtime rt(2);
  CancellationToken token;
  auto task = spawn(rt.executor(), wait_then(token, 7));
  // Gives the task time to park on the token (the test holds either way).
  EXPECT_FALSE(rt.block_on(timeout(kQuiet, token.cancelled())));
  EXPECT_FALSE(task.is_finished());
  // The thread has ended before the join below, so the wake-up must not depend on it.
  std::thread([token] { token.cancel(); }).join();
  auto r = rt.block_on(task.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationToken, ParentCancelsChildrenNeverTheReverse) {
  CancellationToken root;
  auto a = root.child();
  auto a1 = a.child();
  auto b = root.child();

  // Cancels from the leaf upwards, since starting at the root would hide a wrong upward step.
  a1.cancel();
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  a.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());

  root.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, CancellingParentWakesWaitersOnGrandchildren) {
  Runtime rt(2);
  CancellationToken root;
  auto leaf = root.child().child();  // the middle token is dropped: the chain must hold
  auto task = spawn(rt.executor(), wait_then(leaf, 1));
  // The task may not be waiting yet; it has to end whether the cancel comes before or after.
  root.cancel();
  EXPECT_TRUE(rt.block_on(task.join()).has_value());
}

TEST(CancellationToken, CancelledWaitIsItselfCancellable) {
  Runtime rt(2);
  CancellationToken token;
  auto done = rt.block_on(timeout(kQuiet, token.cancelled()));
  EXPECT_FALSE(done);
  // Giving up a wait must not cancel the token for others.
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  EXPECT_TRUE(rt.block_on(timeout(testing::kBound, token.cancelled())));
}

TEST(CancellationToken, ManyShortLivedChildrenOfALongLivedParent) {
  CancellationToken root;
  // Each child is dropped at once. The parent must cope with those that are gone and still reach
  // the one that is kept.
  for (int i = 0; i < 10000; ++i) root.child();
  auto kept = root.child();
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

}  // namespace
}  // namespace qel::rt
