/*
 * Picks a random moment in a certificate's validity window and turns its distance from now into a
 * delay. renewal_delay takes the window from leaf_validity, works in double seconds and passes
 * anything above 30 seconds to from_seconds, which switches to integer arithmetic.
 * saturated_nanoseconds then converts such a delay for callers that need a chrono duration.
 */
#include "app/tls/renewal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "app/tls/leaf_certificate.h"

namespace qel::app {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// A positive finite number of seconds below 2^63, rounded to the nearest nanosecond (halves
// up), computed exactly: the double is m * 2^e with an integer m of 53 bits, so the
// nanoseconds m * 10^9 * 2^e fit 128 bits before the shift.
RenewalDelay from_seconds(double seconds) {
  assert(seconds > 0 && seconds < 0x1p63);
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);
  // frexp gives a fraction in [0.5, 1), so scaling by 2^53 yields an integer without loss. For 1.5
  // seconds the fraction is 0.75 and the exponent 1, then -52; the shift below gives 1500000000
  // nanoseconds.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  unsigned __int128 nanos = static_cast<unsigned __int128>(mantissa) * kNanosPerSecond;
  if (exponent >= 0) {
    // Seconds below 2^63 leave an exponent of at most 10, so the product of under 83 bits grows to
    // 93 at most.
    nanos <<= exponent;
  } else if (exponent > -128) {
    const int shift = -exponent;
    // Adding half of the divisor before the shift rounds halves up.
    nanos = (nanos + (static_cast<unsigned __int128>(1) << (shift - 1))) >> shift;
  } else {
    // A shift by 128 or more is undefined, and the product is so far below 2^127 that it would
    // round to zero anyway.
    nanos = 0;
  }
  return RenewalDelay{static_cast<std::int64_t>(nanos / kNanosPerSecond),
                      static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
}

}  // namespace

std::chrono::nanoseconds RenewalDelay::saturated_nanoseconds() const {
  constexpr auto kMax = std::chrono::nanoseconds::max().count();
  if (seconds < 0) return std::chrono::nanoseconds(0);
  // Dividing the limit avoids the overflow that multiplying first could cause. 9223372036 seconds
  // and 854775807 nanoseconds still fit; one nanosecond more gives the maximum.
  if (seconds > (kMax - nanoseconds) / static_cast<std::int64_t>(kNanosPerSecond))
    return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(seconds * static_cast<std::int64_t>(kNanosPerSecond) +
                                  nanoseconds);
}

AppResult<RenewalDelay> renewal_delay(std::string_view text,
                                      std::chrono::system_clock::time_point now,
                                      rt::RandomSource& random) {
  const double r = static_cast<double>(random.next_u64() >> 11) * 0x1p-53;
  const double u = std::clamp(std::fma(2.0, r, -1.0), -1.0, 1.0);

  auto validity = leaf_validity(text);
  if (!validity) return std::unexpected(validity.error());
  const auto [not_before, not_after] = *validity;
  // Both lie within years 0 to 9999, so the difference cannot overflow.
  if (not_after - not_before <= 0)
    return app_fail(AppErrorKind::InvalidInput,
                    fmt::format("leaf validity window is empty (notBefore {}, notAfter {})",
                                not_before, not_after));

  // A draw of r = 0.5 makes u 0 and the factor 2/3, so a 90-day window renews at about day 60.
  const double factor = std::fma(0.1, u, 0.6666666666666666);
  const double renew_at = std::fma(static_cast<double>(not_after - not_before), factor,
                                   static_cast<double>(not_before));

  const auto since_epoch = now.time_since_epoch();
  double now_secs = 0;
  if (since_epoch.count() > 0) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole);
    now_secs = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  }
  const double remaining = renew_at - now_secs;
  // A renewal moment already past makes remaining negative and ends here too, which keeps the
  // positive-input assertion of from_seconds true.
  if (!(remaining > 30.0)) return kMinRenewalDelay;
  return from_seconds(remaining);
}

}  // namespace qel::app
