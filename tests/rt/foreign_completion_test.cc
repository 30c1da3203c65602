#include "rt/foreign_completion.h"

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <thread>

namespace qel::rt {
namespace {

namespace asio = boost::asio;
using Done = ForeignCompletion<std::string>;

// Hands the awaiting coroutine's handler to `slot`, where another thread completes it.
asio::awaitable<std::string> wait_foreign(std::optional<Done>& slot) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(
      [&slot](auto handler) { slot.emplace(std::move(handler)); }, asio::use_awaitable);
}

struct SetOnDestroy {
  bool* flag;
  ~SetOnDestroy() { *flag = true; }
};

TEST(ForeignCompletion, DeliversFromAnotherThreadAndKeepsTheContextRunningUntilThen) {
  asio::io_context io;
  std::optional<Done> slot;
  std::string got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await wait_foreign(slot); }, asio::detached);
  io.poll();  // the coroutine now waits; only the completion's work keeps run() going
  ASSERT_TRUE(slot.has_value());
  std::thread other([&] { (*slot)("from the other thread"); });
  io.run();
  other.join();
  EXPECT_EQ(got, "from the other thread");
}

// A call that ends after its context is gone must find nothing to post to; the context's
// shutdown destroys the waiting coroutine instead.
TEST(ForeignCompletion, ContextShutdownDropsTheWaiterAndALateCompletionDoesNothing) {
  std::optional<Done> slot;  // outlives the context, as a gRPC call does
  bool frame_destroyed = false;
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          SetOnDestroy guard{&frame_destroyed};
          co_await wait_foreign(slot);
          resumed = true;
        },
        asio::detached);
    io.poll();
    ASSERT_TRUE(slot.has_value());
  }
  EXPECT_TRUE(frame_destroyed);
  std::thread late([&] { (*slot)("too late"); });
  late.join();
  EXPECT_FALSE(resumed);
}

TEST(ForeignCompletion, DroppedUncompletedDestroysTheWaiterAndLetsTheContextFinish) {
  asio::io_context io;
  std::optional<Done> slot;
  bool frame_destroyed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        SetOnDestroy guard{&frame_destroyed};
        co_await wait_foreign(slot);
      },
      asio::detached);
  io.poll();
  ASSERT_TRUE(slot.has_value());
  std::thread other([&] { slot.reset(); });
  other.join();
  io.run();  // returns: the dropped completion no longer counts as work
  EXPECT_TRUE(frame_destroyed);  // unwound through the context, as Asio unwinds coroutines
}

}  // namespace
}  // namespace qel::rt
