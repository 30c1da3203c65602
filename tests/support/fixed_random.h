// Random sources for tests that need an exact sequence of jitter factors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "rt/random.h"

namespace qel::test {

// Every draw is 2^63, the middle of the range: each jitter factor is exactly 1.0, so a
// backoff's waits are its nominal delays. Counts its draws.
class MidpointRandom final : public rt::RandomSource {
 public:
  std::uint64_t next_u64() override {
    ++draws;
    return std::uint64_t{1} << 63;
  }
  int draws = 0;
};

// Returns the given values in turn, starting over after the last.
class FixedRandom final : public rt::RandomSource {
 public:
  explicit FixedRandom(std::vector<std::uint64_t> values) : values_(std::move(values)) {}
  std::uint64_t next_u64() override { return values_[next_++ % values_.size()]; }

 private:
  std::vector<std::uint64_t> values_;
  std::size_t next_ = 0;
};

}  // namespace qel::test
