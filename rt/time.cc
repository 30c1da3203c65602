#include "rt/time.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::rt {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> timeout(std::chrono::steady_clock::duration d,
                                     boost::asio::awaitable<void> op) {
  auto r = co_await (std::move(op) || sleep_for(d));
  co_return r.index() == 0;
}

namespace {

boost::asio::awaitable<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d,
                                                    CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  auto r = co_await (sleep_for(d) || token.cancelled());
  co_return r.index() == 0;
}

}  // namespace

// Not a coroutine itself: the token is copied now, so the awaitable does not depend on the
// caller's reference staying valid until it is awaited.
boost::asio::awaitable<bool> sleep_or_cancel(std::chrono::steady_clock::duration d,
                                             const CancellationToken& token) {
  return sleep_unless_cancelled(d, token);
}

}  // namespace qel::rt
