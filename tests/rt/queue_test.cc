/*
 * Drives a bounded queue through its blocking, awaiting and non-blocking sends against one
 * receiver. The tests first fill the queue so that a further send has to wait, then free it in one
 * of several ways: room, a close, a stop or a timeout. Before freeing it they poll
 * waiting_senders() wherever the outcome depends on the send being parked already. Ownership
 * matters throughout: every live QueueSender copy keeps the queue open, so tests that expect an
 * end of input move the last copy into a scope that ends.
 */
#include "rt/queue.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/support/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;
using testing::kQuiet;

// Both ways of ending the receiving side must wake a parked sender with false. Capacity is 1 and
// item 1 fills it, so item 2 has to wait.
TEST(Queue, BlockingSendIsReleasedWhenTheQueueCloses) {
  const struct {
    const char* name;
    bool drop_receiver;
  } cases[] = {{"receiver closes", false}, {"receiver dropped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = queue_channel<int>(1);
    ASSERT_TRUE(tx.blocking_send(1));
    auto blocked = std::async(std::launch::async, [tx] { return tx.blocking_send(2); });
    // Without this wait the close could come before the second send, which would then be refused
    // on entry and test nothing about waking.
    ASSERT_TRUE(testing::eventually_blocking([&] { return tx.waiting_senders() == 1; }));
    if (c.drop_receiver) {
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    EXPECT_FALSE(blocked.get());
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.blocking_send(3));
    // A dropped receiver was moved from, so only the closed one can still be asked for item 1.
    if (!c.drop_receiver) {
      EXPECT_EQ(rx.try_recv(), std::optional<int>(1)) << "queued items survive close()";
      EXPECT_EQ(rx.try_recv(), std::nullopt);
    }
  }
}

TEST(Queue, BlockingSendWaitsForRoom) {
  Runtime rt(2);
  auto [tx, rx] = queue_channel<int>(1);
  ASSERT_TRUE(tx.blocking_send(1));
  auto blocked = std::async(std::launch::async, [tx] { return tx.blocking_send(2); });
  ASSERT_TRUE(testing::eventually_blocking([&] { return tx.waiting_senders() == 1; }));
  // Taking item 1 frees the single slot, which lets the parked send of item 2 finish; the next
  // recv() then finds it.
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(1));
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(2));
}

TEST(Queue, TrySendReportsFullAndClosed) {
  auto [tx, rx] = queue_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  // The refused 3 was not queued, so after one item leaves, the same value goes in as a new send.
  EXPECT_EQ(tx.try_send(3), TrySend::Sent);
  rx.close();
  EXPECT_EQ(tx.try_send(4), TrySend::Closed);
}

// Sends from, from + 1 and so on, n items in all, and returns how many were accepted. The sender
// is taken by value so that the coroutine holds the queue open until it ends.
awaitable<int> send_all(QueueSender<int> tx, int from, int n) {
  int sent = 0;
  for (int i = from; i < from + n; ++i) {
    const bool ok = co_await tx.send(i);
    if (ok) ++sent;
  }
  co_return sent;
}

TEST(Queue, AsyncSendersWaitForRoomAndNothingIsLost) {
  Runtime rt(4);
  auto [tx, rx] = queue_channel<int>(2);
  std::vector<TaskHandle<int>> senders;
  // Sender s sends s * 1000 to s * 1000 + 199, so v / 1000 names the sender and v % 1000 the
  // position: 3007 is item 7 of sender 3. The test's own tx must go next, or the receive loop
  // would wait for ever.
  for (int s = 0; s < 4; ++s) senders.push_back(spawn(rt.executor(), send_all(tx, s * 1000, 200)));
  { auto gone = std::move(tx); }
  std::vector<int> got;
  // The coroutine reads its captures through the lambda object, which lasts only to the end of
  // this statement; block_on() has to finish within it.
  rt.block_on([&]() -> awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  }());
  EXPECT_EQ(got.size(), 800u);
  for (auto& s : senders) EXPECT_EQ(*rt.block_on(s.join()), 200);
  // Each sender's items arrive in its own order.
  std::vector<int> last(4, -1);
  for (int v : got) {
    // Strictly greater catches repeats as well as reordering. Starting from -1 lets position 0
    // pass.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(Queue, RecvEndsAfterTheLastSenderGoesAndTheQueueIsDrained) {
  Runtime rt(2);
  auto [tx, rx] = queue_channel<int>(4);
  auto copy = tx;
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  { auto gone = std::move(tx); }
  // One of two senders is gone, and the remaining copy still holds the queue open.
  EXPECT_FALSE(copy.is_closed());
  { auto gone = std::move(copy); }
  // The queued item is delivered after the last sender went; only then does recv() report the end.
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(1));
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
}

// Keeps the sender and the stop token in the coroutine frame while the spawned send waits.
awaitable<bool> send_until_stopped(QueueSender<int> tx, int v, std::stop_token stop) {
  co_return co_await tx.send(v, std::move(stop));
}

// A stop silences one producer of a full queue, blocking or awaiting, without closing the
// queue for the others; a stopped producer queues nothing even when room comes.
TEST(Queue, StopReleasesOneWaitingSenderAndQueuesNothingAfter) {
  Runtime rt(2);
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking_send" : "send");
    auto [tx, rx] = queue_channel<int>(1);
    ASSERT_EQ(tx.try_send(0), TrySend::Sent);
    std::stop_source stop;
    std::future<bool> sent;
    if (blocking) {
      sent = std::async(std::launch::async,
                        [tx, t = stop.get_token()] { return tx.blocking_send(1, t); });
    } else {
      auto h = spawn(rt.executor(), send_until_stopped(tx, 1, stop.get_token()));
      // Joining on another thread gives both variants the same std::future<bool>, so the checks
      // below serve both.
      sent = std::async(std::launch::async,
                        [&rt, h = std::move(h)] { return *rt.block_on(h.join()); });
    }
    ASSERT_TRUE(testing::eventually_blocking([&] { return tx.waiting_senders() == 1; }));
    stop.request_stop();
    EXPECT_FALSE(sent.get());
    EXPECT_FALSE(tx.is_closed());
    EXPECT_EQ(tx.waiting_senders(), 0u);

    // This makes room, so the two refusals that follow come from the stop and not from a full
    // queue.
    EXPECT_EQ(rx.try_recv(), std::optional<int>(0));
    EXPECT_FALSE(tx.blocking_send(2, stop.get_token()));
    EXPECT_FALSE(rt.block_on(tx.send(3, stop.get_token())));
    // With capacity 1 this send would block if item 1, 2 or 3 had slipped in.
    EXPECT_TRUE(tx.blocking_send(4)) << "other producers go on";
    EXPECT_EQ(rx.try_recv(), std::optional<int>(4));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
}

TEST(Queue, CancelledSendPassesTheRoomOn) {
  Runtime rt(2);
  auto [tx, rx] = queue_channel<int>(1);
  EXPECT_EQ(tx.try_send(0), TrySend::Sent);
  // The queue is full, so the send is still waiting when the timeout cancels it.
  EXPECT_FALSE(rt.block_on(timeout(kQuiet, tx.send(1))).has_value());
  EXPECT_EQ(tx.waiting_senders(), 0u);
  auto h = spawn(rt.executor(), send_all(tx, 2, 1));
  ASSERT_TRUE(testing::eventually_blocking([&] { return tx.waiting_senders() == 1; }));
  // The freed slot must go to the live sender of item 2; a leftover entry for the cancelled send
  // could have swallowed it.
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(0));
  EXPECT_EQ(*rt.block_on(h.join()), 1);
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(2)) << "the timed-out item was not sent";
}

}  // namespace
}  // namespace qel::rt
