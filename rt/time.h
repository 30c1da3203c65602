// Sleeping, timeouts and a first-of-N select.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/cancel.h"

namespace qel::rt {

// `a || b` runs both and cancels the loser (result: std::variant by position); `a && b`
// runs both and cancels the other when one throws (void results are dropped).
using boost::asio::experimental::awaitable_operators::operator||;
using boost::asio::experimental::awaitable_operators::operator&&;

// Steady clock: a wall-clock step neither shortens nor stretches a wait.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// The result of `op`, or nullopt when `d` passed first (`op` is then cancelled).
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> timeout(std::chrono::steady_clock::duration d,
                                                 boost::asio::awaitable<T> op) {
  auto r = co_await (std::move(op) || sleep_for(d));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// True when `op` finished within `d`; otherwise it is cancelled and false returned.
boost::asio::awaitable<bool> timeout(std::chrono::steady_clock::duration d,
                                     boost::asio::awaitable<void> op);

// True: slept the whole time; false: `token` was (or got) cancelled first.
boost::asio::awaitable<bool> sleep_or_cancel(std::chrono::steady_clock::duration d,
                                             const CancellationToken& token);

}  // namespace qel::rt
