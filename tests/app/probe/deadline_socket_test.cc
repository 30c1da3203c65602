#include "app/probe/deadline_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "rt/runtime.h"
#include "tests/support/tcp_listener.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The deadlines of one io_context share a timer that waits for the nearest deadline it knows:
// one nearer than that, set later, must still end its attempt on time.
TEST(DeadlineSocket, ANearerDeadlineSetLaterStillEndsItsAttempt) {
  test::TcpListener unanswered("127.0.0.1", 0);
  unanswered.fill_queue();
  const std::vector<asio::ip::tcp::endpoint> endpoints{
      {asio::ip::make_address("127.0.0.1"), unanswered.port()}};
  rt::Runtime runtime(2);
  runtime.block_on([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    DeadlineSocket far(executor, Clock::now() + 60s);
    DeadlineSocket near(executor, Clock::now() + 200ms);
    const auto ec = co_await connect_in_turn(near, endpoints);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(near.expired());
    EXPECT_FALSE(far.expired());
  }());
}

// An attempt that ends in time leaves the timer waiting for its deadline: when that passes,
// the timer waits again for the next attempt's.
TEST(DeadlineSocket, AfterAnEndedAttemptsDeadlineTheNextStillExpires) {
  test::TcpListener open;
  test::TcpListener unanswered("127.0.0.1", 0);
  unanswered.fill_queue();
  const auto at = [](const test::TcpListener& listener) {
    return std::vector<asio::ip::tcp::endpoint>{
        {asio::ip::make_address("127.0.0.1"), listener.port()}};
  };
  rt::Runtime runtime(2);
  runtime.block_on([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    {
      DeadlineSocket quick(executor, Clock::now() + 100ms);
      EXPECT_FALSE(co_await connect_in_turn(quick, at(open)));
    }
    // Past the first deadline, with the second one still ahead.
    DeadlineSocket later(executor, Clock::now() + 400ms);
    const auto ec = co_await connect_in_turn(later, at(unanswered));
    EXPECT_TRUE(ec);
    EXPECT_TRUE(later.expired());
  }());
}

}  // namespace
}  // namespace qel::app
