// The source of randomness behind retry and heartbeat jitter.
#pragma once

#include <cstdint>

namespace qel::rt {

// 64 uniformly distributed bits per call. Tests substitute a fixed sequence.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint64_t next_u64() = 0;
};

// The process's source: a generator per thread, seeded from the operating system's random
// source, so draws from different threads need no lock. Lives for the whole process.
RandomSource& thread_random();

// A uniform factor in [low, low + width): the top 52 bits of one draw as the fraction.
double uniform_factor(RandomSource& random, double low, double width);

}  // namespace qel::rt
