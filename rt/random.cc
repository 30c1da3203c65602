/*
 * Draws 64-bit values from a generator local to the calling thread and scales them into factors
 * within a requested range.
 */
#include "rt/random.h"

#include <random>

namespace qel::rt {
namespace {

class ThreadRandom final : public RandomSource {
 public:
  std::uint64_t next_u64() override {
    thread_local std::mt19937_64 engine = [] {
      std::random_device device;
      std::seed_seq seed{device(), device(), device(), device(), device(), device()};
      return std::mt19937_64(seed);
    }();
    return engine();
  }
};

}  // namespace

RandomSource& thread_random() {
  static ThreadRandom random;
  return random;
}

double uniform_factor(RandomSource& random, double low, double width) {
  // A double holds 52 bits exactly, so u stays below 1; low 0.5, width 1 and u 0.25 give 0.75.
  const double u = static_cast<double>(random.next_u64() >> 12) / static_cast<double>(1ULL << 52);
  return low + width * u;
}

}  // namespace qel::rt
