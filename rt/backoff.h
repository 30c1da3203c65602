// The delay state of one retry sequence.
#pragma once

#include <chrono>

#include "rt/random.h"

namespace qel::rt {

// A current and a maximum nominal delay. Each wait is the current delay times a uniform factor
// in [0.75, 1.25); the current delay then doubles up to the maximum. Not thread-safe: one
// owner at a time.
class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;

  // `random` must outlive the Backoff.
  Backoff(Duration initial, Duration max, RandomSource& random = thread_random())
      : initial_(initial), current_(initial), max_(max), random_(&random) {}

  // The delay to wait now; advances the sequence.
  Duration next_delay();
  // Sets the current delay back to the initial one; the maximum is unchanged.
  void reset() { current_ = initial_; }

  Duration current() const { return current_; }
  Duration max() const { return max_; }

 private:
  Duration initial_;
  Duration current_;
  Duration max_;
  RandomSource* random_;
};

// The runtime's retry sequence (transport probe, enrollment, Connect, Heartbeat): 1 s to 30 s.
Backoff runtime_backoff(RandomSource& random = thread_random());
// The channel supervisor's own sequence: 1 s to 15 s.
Backoff channel_backoff(RandomSource& random = thread_random());

// One heartbeat wait: the interval times a uniform factor in [0.85, 1.15), drawn anew per call.
std::chrono::nanoseconds jittered_heartbeat_interval(std::chrono::nanoseconds interval,
                                                     RandomSource& random = thread_random());

}  // namespace qel::rt
