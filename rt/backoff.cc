/*
 * Spreads retry and heartbeat waits by a random factor drawn from the given source.
 */
#include "rt/backoff.h"

#include <algorithm>
#include <cmath>

namespace qel::rt {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d, double factor) {
  const double seconds = std::chrono::duration<double>(d).count() * factor;
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

}  // namespace

Backoff::Duration Backoff::next_delay() {
  // The factor touches only this wait, not current_, so the nominal sequence stays exact: 1, 2, 4,
  // 8, 16, 30, 30 s for runtime_backoff. The cap comes before the factor, so a wait can reach
  // almost 37.5 s.
  const Duration delay = scaled(current_, uniform_factor(*random_, 0.75, 0.5));
  current_ = std::min(current_ * 2, max_);
  return delay;
}

Backoff runtime_backoff(RandomSource& random) { return Backoff(1s, 30s, random); }

Backoff channel_backoff(RandomSource& random) { return Backoff(1s, 15s, random); }

std::chrono::nanoseconds jittered_heartbeat_interval(std::chrono::nanoseconds interval,
                                                     RandomSource& random) {
  return scaled(interval, uniform_factor(random, 0.85, 0.3));
}

}  // namespace qel::rt
