// When an issued TLS leaf is renewed: at a random point between 2/3 - 0.1 and 2/3 + 0.1 of its
// validity window after notBefore, never sooner than 30 seconds from now.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

#include "app/error.h"
#include "rt/random.h"

namespace qel::app {

// A delay in whole seconds and nanoseconds. Not std::chrono::nanoseconds: leaves valid until
// 9999-12-31 exist, and their delays are far past the 292 years that 64-bit nanoseconds hold.
struct RenewalDelay {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1'000'000'000

  // Ordered by length, so the smallest delay of several is std::min.
  friend auto operator<=>(const RenewalDelay&, const RenewalDelay&) = default;

  // The delay as nanoseconds, or std::chrono::nanoseconds::max() when it does not fit. A
  // timer must still cap it before adding it to a clock reading.
  std::chrono::nanoseconds saturated_nanoseconds() const;
};

// The shortest delay renewal_delay gives.
inline constexpr RenewalDelay kMinRenewalDelay{30, 0};

// The renewal delay of the leaf in `text` (its first PEM block, leaf_certificate.h) at `now`:
// 1. r = the top 53 bits of one draw from `random` times 2^-53, so r is in [0, 1); the draw
//    is made on every call, before the text is read;
// 2. factor = 2/3 + 0.1 * (2r - 1) (2/3 as the double 0.6666666666666666), in [0.5667, 0.7667);
// 3. renew_at = notBefore + (notAfter - notBefore) * factor, in double seconds; the three steps
//    above are each one fused multiply-add;
// 4. remaining = renew_at - now (Unix seconds with fraction; a time before 1970 counts as 0):
//    30 seconds when remaining is 30 or less, else remaining rounded to the nearest
//    nanosecond.
// Fails with the leaf reader's errors or "leaf validity window is empty (notBefore {},
// notAfter {})" when notAfter is not after notBefore.
AppResult<RenewalDelay> renewal_delay(std::string_view text,
                                      std::chrono::system_clock::time_point now,
                                      rt::RandomSource& random = rt::thread_random());

}  // namespace qel::app
