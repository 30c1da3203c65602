/*
 * Pins how renewal_delay turns a leaf certificate, the current time and one random draw into a
 * wait. A TestCa issues leaves with chosen validity bounds, and the main table fixes the draw too,
 * so the expected delay is known to the nanosecond. The expected values put the renewal point
 * between about 0.5667 and 0.7667 of the way through the window and subtract the current time;
 * kMinRenewalDelay is the result when that point is 30 seconds away or already past. Leaves
 * without a usable window must give an error.
 */
#include "app/tls/renewal.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/fixed_random.h"
#include "tests/support/test_ca.h"

namespace qel::app {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::int64_t kT0 = 1'700'000'000;
constexpr std::uint64_t kLowest = 0;
// Half of the 2^64 possible draws, which lands on two thirds of the window: day 60 of 90.
constexpr std::uint64_t kMiddle = std::uint64_t{1} << 63;
constexpr std::uint64_t kHighest = ~std::uint64_t{0};

system_clock::time_point at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  // The sum is in nanoseconds and the clock's own duration may be coarser, so the conversion needs
  // an explicit cast.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      seconds(unix_seconds) + nanoseconds(nanos)));
}

// Counts draws so that a test can tell whether the source was used even when the call fails; the
// value drawn is constant.
class CountingRandom final : public rt::RandomSource {
 public:
  std::uint64_t next_u64() override {
    ++draws;
    return kMiddle;
  }
  int draws = 0;
};

TEST(RenewalDelay, JitteredPointOfTheWindowFromNow) {
  test::TestCa ca;
  const auto day90 = ca.issue_leaf({.not_before = kT0, .not_after = kT0 + 90 * 86400}).cert_pem;
  const auto hours24 = ca.issue_leaf({.not_before = kT0, .not_after = kT0 + 86400}).cert_pem;
  const auto epoch90 = ca.issue_leaf({.not_before = 0, .not_after = 90 * 86400}).cert_pem;
  const auto year9999 = ca.issue_leaf({.not_before = kT0, .not_after = 253402300799}).cert_pem;
  const auto epoch9999 = ca.issue_leaf({.not_before = 0, .not_after = 253402300799}).cert_pem;
  // The delay is notBefore plus the factor times the window's length, minus now. For epoch90 and
  // the middle draw the point is 5184000, so a now of 1.25 leaves 5183998.75. For epoch9999 the
  // point is 168934867199.333..., where neighbouring doubles lie 2^-15 seconds apart: the fraction
  // becomes 10922/32768, or 333312988 nanoseconds.
  const struct {
    const char* name;
    // Refers to the strings issued above, which must outlive the table.
    const std::string& pem;
    std::uint64_t draw;
    system_clock::time_point now;
    RenewalDelay delay;
  } cases[] = {
      // 90 days: from 51 days (factor 0.5667) up to 69 days (0.7667, which the double
      // renewal time reaches when rounded at today's magnitude).
      {"90 days, lowest draw", day90, kLowest, at(kT0), {51 * 86400, 0}},
      {"90 days, middle draw", day90, kMiddle, at(kT0), {60 * 86400, 0}},
      {"90 days, highest draw", day90, kHighest, at(kT0), {69 * 86400, 0}},
      // 24 hours: from 13.6 up to 18.4 hours.
      {"24 hours, lowest draw", hours24, kLowest, at(kT0), {48960, 0}},
      {"24 hours, middle draw", hours24, kMiddle, at(kT0), {57600, 0}},
      {"24 hours, highest draw", hours24, kHighest, at(kT0), {66240, 0}},
      {"now's fraction counts", epoch90, kMiddle, at(1, 250'000'000), {5183998, 750'000'000}},
      {"later now", day90, kMiddle, at(kT0 + 86400), {59 * 86400, 0}},
      {"a time before 1970 counts as 0", epoch90, kMiddle, at(-5000), {60 * 86400, 0}},
      // Past 292 years: more than 64-bit nanoseconds hold.
      {"year 9999", year9999, kMiddle, at(kT0), {167801533866, 0}},
      {"year 9999 from 1970, rounded to the nanosecond",
       epoch9999,
       kMiddle,
       at(0),
       {168934867199, 333312988}},
      {"year 9999, highest draw", epoch9999, kHighest, at(0), {194275097279, 233306885}},
      {"expired", hours24, kHighest, at(kT0 + 2 * 86400), kMinRenewalDelay},
      {"30.000 seconds to go", hours24, kMiddle, at(kT0 + 57600 - 30), kMinRenewalDelay},
      {"31 seconds to go", hours24, kMiddle, at(kT0 + 57600 - 31), {31, 0}},
      {"30.25 seconds to go",
       hours24,
       kMiddle,
       at(kT0 + 57600 - 31, 750'000'000),
       {30, 250'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FixedRandom random({c.draw});
    auto delay = renewal_delay(c.pem, c.now, random);
    ASSERT_TRUE(delay.has_value()) << delay.error().message();
    EXPECT_EQ(delay->seconds, c.delay.seconds);
    EXPECT_EQ(delay->nanoseconds, c.delay.nanoseconds);
  }
}

TEST(RenewalDelay, DrawsOnEveryCallAndFailsOnUnusableLeaves) {
  test::TestCa ca;
  // A window whose two ends are equal counts as empty, just like a reversed one.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"no block", "", "no certificate PEM block"},
      {"empty window", ca.issue_leaf({.not_before = kT0, .not_after = kT0}).cert_pem,
       "leaf validity window is empty (notBefore 1700000000, notAfter 1700000000)"},
      {"reversed window", ca.issue_leaf({.not_before = kT0, .not_after = kT0 - 1}).cert_pem,
       "leaf validity window is empty (notBefore 1700000000, notAfter 1699999999)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingRandom random;
    auto delay = renewal_delay(c.text, at(kT0), random);
    ASSERT_FALSE(delay.has_value());
    EXPECT_EQ(delay.error().message(), c.error);
    // A failing call still uses up exactly one value, even when the text holds no PEM block at
    // all.
    EXPECT_EQ(random.draws, 1);
  }
}

TEST(RenewalDelay, TheProcessSourceJittersWithinTheBounds) {
  test::TestCa ca;
  const auto pem = ca.issue_leaf({.not_before = kT0, .not_after = kT0 + 90 * 86400}).cert_pem;
  const RenewalDelay low{51 * 86400, 0}, high{69 * 86400, 0};
  std::set<RenewalDelay> seen;
  for (int i = 0; i < 20; ++i) {
    // No source is passed here, so the draw is unknown and only the bounds of the 90-day window
    // can be checked.
    auto delay = renewal_delay(pem, at(kT0));
    ASSERT_TRUE(delay.has_value());
    EXPECT_GE(*delay, low);
    EXPECT_LE(*delay, high);
    seen.insert(*delay);
  }
  // Twenty equal delays would mean that the jitter is not applied.
  EXPECT_GT(seen.size(), 1u);
}

TEST(RenewalDelay, SaturatedNanoseconds) {
  EXPECT_EQ((RenewalDelay{30, 5}).saturated_nanoseconds(), nanoseconds(30'000'000'005));
  // This is exactly the largest signed 64-bit count, 9223372036854775807 nanoseconds; one
  // nanosecond more has to clamp instead of wrapping round.
  EXPECT_EQ((RenewalDelay{9'223'372'036, 854'775'807}).saturated_nanoseconds(), nanoseconds::max());
  EXPECT_EQ((RenewalDelay{9'223'372'036, 854'775'808}).saturated_nanoseconds(), nanoseconds::max());
  EXPECT_EQ((RenewalDelay{194275097279, 0}).saturated_nanoseconds(), nanoseconds::max());
  // Seconds decide before nanoseconds, which the bounds checks and the set in the test above rely
  // on.
  EXPECT_LT((RenewalDelay{30, 999'999'999}), (RenewalDelay{31, 0}));
}

}  // namespace
}  // namespace qel::app
