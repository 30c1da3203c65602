/*
 * Checks a mutex whose waiters suspend instead of blocking their thread. Workers compete for it on
 * several threads, a waiter is held back until the holder unlocks, and an aborted waiter must not
 * swallow the release. The test thread takes the lock with try_lock, starts the waiters as tasks
 * and then polls atomics that they set.
 */
#include "rt/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/support/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Tasks on different strands and threads, each holding the lock across awaits.
TEST(AsyncMutex, OneHolderAtATime) {
  Runtime rt(4);
  AsyncMutex mutex;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  auto worker = [&]() -> awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto held = co_await mutex.lock();
      const int now = ++holders;
      int seen = most.load();
      // Raises `most` to `now` without losing a larger value from another thread: a failed
      // exchange reloads `seen`, and the loop ends once that is no smaller than `now`.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Suspends with the lock held, which gives the other workers a chance to get in if exclusion
      // fails.
      co_await sleep_for(std::chrono::microseconds(50));
      // Must come before `held` goes at the end of the pass, or the next holder could be counted
      // beside this one.
      --holders;
    }
    ++done;
  };
  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(spawn(rt.executor(), worker()));
  ASSERT_TRUE(testing::eventually_blocking([&] { return done.load() == 8; }));
  EXPECT_EQ(most.load(), 1);
}

TEST(AsyncMutex, WaiterGetsTheLockWhenReleased) {
  Runtime rt(2);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  std::atomic<bool> got{false};
  // Named: a coroutine lambda's captures live in the lambda object, which must outlive it.
  auto take = [&]() -> awaitable<void> {
    auto g = co_await mutex.lock();
    got = true;
  };
  auto waiter = spawn(rt.executor(), take());
  rt.block_on(sleep_for(testing::kQuiet));
  EXPECT_FALSE(got.load());
  held.unlock();
  ASSERT_TRUE(testing::eventually_blocking([&] { return got.load(); }));
  // `got` is set while the task still holds the lock, so try_lock has to wait for the task's end.
  ASSERT_TRUE(testing::eventually_blocking([&] { return waiter.is_finished(); }));
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

// An aborted waiter leaves without the lock, and the lock passes to the next one.
TEST(AsyncMutex, AbortedWaiterDoesNotKeepTheLock) {
  Runtime rt(2);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto never = [&]() -> awaitable<void> {
    auto g = co_await mutex.lock();
    ADD_FAILURE() << "the aborted waiter got the lock";
  };
  std::atomic<bool> second{false};
  auto take = [&]() -> awaitable<void> {
    auto g = co_await mutex.lock();
    second = true;
  };
  auto aborted = spawn(rt.executor(), never());
  // Lets the first waiter queue before the second starts, so that the one to be aborted stands
  // ahead.
  rt.block_on(sleep_for(testing::kQuiet));
  auto next = spawn(rt.executor(), take());
  rt.block_on(sleep_for(testing::kQuiet));
  aborted.abort();
  // Joined before the unlock; otherwise the release could reach the waiter before the abort does.
  auto joined = rt.block_on(aborted.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_aborted());
  held.unlock();
  ASSERT_TRUE(testing::eventually_blocking([&] { return second.load(); }));
  ASSERT_TRUE(testing::eventually_blocking([&] { return next.is_finished(); }));
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

}  // namespace
}  // namespace qel::rt
