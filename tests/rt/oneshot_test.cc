/*
 * Covers a channel that carries a single value: delivery to a waiting task, an end without a value
 * when the sender goes away, and sends that are refused.
 */
#include "rt/oneshot.h"

#include <gtest/gtest.h>

#include <memory>

#include "rt/runtime.h"
#include "rt/task.h"
#include "tests/support/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;

// The receiver moves into the coroutine and lives there, and unique_ptr shows that move-only
// values pass through.
awaitable<std::optional<std::unique_ptr<int>>> receive(OneshotReceiver<std::unique_ptr<int>> rx) {
  co_return co_await rx.recv();
}

TEST(Oneshot, DeliversToAWaitingReceiver) {
  Runtime rt(2);
  auto [tx, rx] = oneshot_channel<std::unique_ptr<int>>();
  auto h = spawn(rt.executor(), receive(std::move(rx)));
  EXPECT_TRUE(tx.send(std::make_unique<int>(4)));
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.has_value() && r->has_value());
  // The three dereferences go through the join result, the optional and the pointer.
  EXPECT_EQ(***r, 4);
}

TEST(Oneshot, SenderGoneWithoutSendingEndsTheWait) {
  Runtime rt(2);
  auto [tx, rx] = oneshot_channel<std::unique_ptr<int>>();
  auto h = spawn(rt.executor(), receive(std::move(rx)));
  { auto gone = std::move(tx); }
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.has_value());
  // The task itself succeeds; only the received optional is empty.
  EXPECT_FALSE(r->has_value());
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGoneOrAfterASend) {
  auto [tx, rx] = oneshot_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  // The refused second send leaves the first value in place, and taking it empties the channel.
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  auto [tx2, rx2] = oneshot_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_FALSE(tx2.send(1));
}

}  // namespace
}  // namespace qel::rt
