/*
 * Folds one probe result into the readiness state: a single success makes it Ready and clears the
 * failure count, while Unready needs kFailuresForUnready failures in a row.
 */
#include "app/probe/debounce.h"

#include <limits>
#include <utility>

namespace qel::app {

DebounceStep debounce(ProbeState state, Result<> result) {
  DebounceStep step{state, std::nullopt};
  ProbeState& s = step.state;
  if (result) {
    s.failures = 0;
    if (s.readiness != Readiness::Ready) {
      s.readiness = Readiness::Ready;
      step.change = ReadinessChange{Readiness::Ready, {}, s.next_sequence++};
    }
    return step;
  }
  // Stops at the maximum, as wrapping to 0 would restart the count.
  if (s.failures < std::numeric_limits<std::uint32_t>::max()) ++s.failures;
  if (s.failures >= kFailuresForUnready && s.readiness != Readiness::Unready) {
    s.readiness = Readiness::Unready;
    step.change = ReadinessChange{Readiness::Unready, std::move(result.error()).message(),
                                  s.next_sequence++};
  }
  return step;
}

}  // namespace qel::app
