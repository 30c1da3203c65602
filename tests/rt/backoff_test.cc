/*
 * Pins the delays between retries, which double up to a cap and are then spread by a random
 * factor, and the text that shows them. Fixed draws make the results exact; one test uses the
 * default random source and checks only the range. Each draw maps linearly to a factor, from 0.75
 * to just under 1.25 for backoff.
 */
#include "rt/backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "rt/retry_delay.h"
#include "tests/support/fixed_random.h"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;

// Hands out a fixed list of draws, cycling.
constexpr std::uint64_t kLowest = 0;                     // factor 0.75
// Half of the 64-bit range: 0.75 + 0.5 * 0.5 = 1.0.
constexpr std::uint64_t kMiddle = 1ULL << 63;            // factor 1.0
constexpr std::uint64_t kHighest = ~std::uint64_t{0};    // factor just below 1.25

TEST(Backoff, RuntimeSequenceDoublesToCapWithExactFactors) {
  test::FixedRandom random({kMiddle, kLowest, kHighest});
  Backoff backoff = runtime_backoff(random);
  std::vector<std::chrono::nanoseconds> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(backoff.next_delay());
  // The top 52 bits only: the highest draw gives 0.75 + 0.5 * (2^52 - 1) / 2^52.
  const auto almost = [](std::chrono::nanoseconds nominal) {
    const double f = 0.75 + 0.5 * (static_cast<double>((1ULL << 52) - 1) / (1ULL << 52));
    // Rounded to whole nanoseconds, where the missing fraction vanishes: a nominal 4 s gives 5 s.
    return std::chrono::nanoseconds(std::llround(std::chrono::duration<double>(nominal).count() *
                                                 f * 1e9));
  };
  EXPECT_EQ(delays[0], 1s);
  EXPECT_EQ(delays[1], 1500ms);
  EXPECT_EQ(delays[2], almost(4s));
  EXPECT_EQ(delays[3], 8s);
  EXPECT_EQ(delays[4], 12s);
  EXPECT_EQ(delays[5], almost(30s));
  EXPECT_EQ(delays[6], 30s);
  EXPECT_EQ(backoff.current(), 30s);
  EXPECT_EQ(backoff.max(), 30s);
}

TEST(Backoff, ChannelSequenceCapsAtFifteenSeconds) {
  test::FixedRandom random({kMiddle});
  Backoff backoff = channel_backoff(random);
  for (int i = 0; i < 4; ++i) backoff.next_delay();
  EXPECT_EQ(backoff.current(), 15s);
  EXPECT_EQ(backoff.next_delay(), 15s);
}

TEST(Backoff, ResetStartsOverAndKeepsMaximum) {
  test::FixedRandom random({kLowest});
  Backoff backoff = runtime_backoff(random);
  for (int i = 0; i < 3; ++i) backoff.next_delay();
  backoff.reset();
  // 1 s * 0.75. Without the reset the fourth delay would be 8 s * 0.75 = 6 s.
  EXPECT_EQ(backoff.next_delay(), 750ms);
  EXPECT_EQ(backoff.max(), 30s);
}

TEST(Backoff, ThreadRandomStaysInRange) {
  Backoff backoff = runtime_backoff();
  const std::chrono::nanoseconds nominal[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (auto n : nominal) {
    auto d = backoff.next_delay();
    EXPECT_GE(d, n * 3 / 4);
    EXPECT_LT(d, n * 5 / 4);
  }
}

// Heartbeats are spread less: the lowest draw gives 0.85, the middle one 1.0. The third call
// cycles back to the lowest draw, so 15 s becomes 12.75 s.
TEST(Backoff, HeartbeatJitterFactors) {
  test::FixedRandom random({kLowest, kMiddle});
  EXPECT_EQ(jittered_heartbeat_interval(10s, random), 8500ms);
  EXPECT_EQ(jittered_heartbeat_interval(10s, random), 10s);
  EXPECT_EQ(jittered_heartbeat_interval(15s, random), 12750ms);
}

TEST(RetryDelay, OneDecimalThenS) {
  // Rounds to the nearest tenth, with carry: 27.96 gives 28.0, while 1.049 stays at 1.0.
  const struct {
    std::chrono::nanoseconds delay;
    std::string_view text;
  } cases[] = {{1s, "1.0s"}, {2430ms, "2.4s"}, {27960ms, "28.0s"}, {0s, "0.0s"},
               {1049ms, "1.0s"}, {37499ms, "37.5s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_retry_delay(c.delay), c.text);
  }
}

}  // namespace
}  // namespace qel::rt
