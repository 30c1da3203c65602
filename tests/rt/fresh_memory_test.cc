#include "rt/fresh_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::rt {
namespace {

// Growing keeps the content, below and past the size whose new block is hinted for huge
// pages, at least doubles the capacity, and never shrinks it.
TEST(ReserveFresh, KeepsTheContentWhileTheCapacityGrows) {
  std::string s(3 * kFreshMemoryHintMin, 'x');
  s.front() = 'a';
  s[s.size() / 2] = 'm';
  s.back() = 'z';
  const std::string before = s;
  const struct {
    std::size_t capacity;
    std::size_t at_least;
  } cases[] = {
      {before.size() + 1, 2 * before.size()},
      {8 * kFreshMemoryHintMin, 8 * kFreshMemoryHintMin},
      {kFreshMemoryHintMin, 8 * kFreshMemoryHintMin},  // already there: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    reserve_fresh(s, c.capacity);
    EXPECT_GE(s.capacity(), c.at_least);
    EXPECT_TRUE(s == before);
  }
  std::string small = "abc";
  reserve_fresh(small, 100);
  EXPECT_GE(small.capacity(), 100u);
  EXPECT_EQ(small, "abc");
}

}  // namespace
}  // namespace qel::rt
