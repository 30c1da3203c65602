// Waiting for a state that other threads bring about, with a bound instead of a fixed sleep.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "rt/time.h"

namespace qel::rt::testing {

inline constexpr std::chrono::seconds kBound{20};
// How long a negative check ("this does not complete") waits.
inline constexpr std::chrono::milliseconds kQuiet{30};

inline boost::asio::awaitable<bool> eventually(std::function<bool()> pred) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  co_return true;
}

inline bool eventually_blocking(const std::function<bool()>& pred,
                                std::chrono::milliseconds bound = kBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qel::rt::testing
