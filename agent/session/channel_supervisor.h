// Keeps one OpenChannel stream open for the length of a session: each stream that ends is
// reopened after the supervisor's own backoff.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "agent/channel/channel.h"
#include "rt/backoff.h"

namespace qel::agent {

struct ChannelSupervisorOptions {
  // 1 s to 15 s.
  rt::Backoff backoff = rt::channel_backoff();
  // An attempt that lasted this long (from the start of its open) restarts the backoff at
  // its first delay even when it failed; an attempt that ended cleanly always does.
  std::chrono::nanoseconds long_life = std::chrono::seconds(30);
  // Steady clock: a wall-clock step must not count as channel life.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // The wait between attempts.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

// Runs run_channel with fresh clones of `inputs`, again and again; never returns by itself.
// Ends only when its task is aborted (by the session loop), which cancels the open stream.
boost::asio::awaitable<void> run_channel_supervisor(ChannelInputs inputs,
                                                    ChannelSupervisorOptions options = {});

}  // namespace qel::agent
