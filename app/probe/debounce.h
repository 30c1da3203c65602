// Turning check results into readiness changes: ready at the first pass, unready only after
// three failures in a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/endpoint_transition.h"
#include "rt/result.h"

namespace qel::app {

// Of one probe task; every task starts with this default.
struct ProbeState {
  Readiness readiness = Readiness::Unknown;
  std::uint32_t failures = 0;       // in a row; stays at its maximum instead of wrapping
  std::uint64_t next_sequence = 0;  // of the next announced change

  friend bool operator==(const ProbeState&, const ProbeState&) = default;
};

// A change to announce.
struct ReadinessChange {
  Readiness readiness = Readiness::Ready;
  std::string reason;  // empty for ready; the failure text for unready
  std::uint64_t sequence = 0;

  friend bool operator==(const ReadinessChange&, const ReadinessChange&) = default;
};

struct DebounceStep {
  ProbeState state;
  std::optional<ReadinessChange> change;
};

inline constexpr std::uint32_t kFailuresForUnready = 3;

// One check's result (success, or the failure text) applied to the state. A pass clears the
// failures and announces ready unless ready already; a failure announces unready, with its
// text, once failures reach three, unless unready already; other failure texts are dropped.
DebounceStep debounce(ProbeState state, Result<> result);

}  // namespace qel::app
