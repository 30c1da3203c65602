#include "app/probe/debounce.h"

#include <gtest/gtest.h>

#include <limits>

namespace qel::app {
namespace {

// A check sequence as letters: 'p' passes, 'f' fails with "down <index>".
std::vector<std::optional<ReadinessChange>> run(std::string_view checks, ProbeState state = {}) {
  std::vector<std::optional<ReadinessChange>> changes;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    Result<> result;
    if (checks[i] == 'f') result = fail("down " + std::to_string(i + 1));
    auto step = debounce(state, std::move(result));
    state = step.state;
    changes.push_back(step.change);
  }
  return changes;
}

TEST(ProbeDebounce, AnnouncesOnlyChangesOfReadiness) {
  const auto ready = [](std::uint64_t seq) {
    return std::optional(ReadinessChange{Readiness::Ready, "", seq});
  };
  const auto unready = [](std::string reason, std::uint64_t seq) {
    return std::optional(ReadinessChange{Readiness::Unready, std::move(reason), seq});
  };
  const std::optional<ReadinessChange> none;
  const struct {
    std::string_view checks;
    std::vector<std::optional<ReadinessChange>> changes;
  } cases[] = {
      // Ready at once; unready only after three failures in a row.
      {"ppffpfff", {ready(0), none, none, none, none, none, none, unready("down 8", 1)}},
      // Down from the start: unknown and silent until the third failure.
      {"fff", {none, none, unready("down 3", 0)}},
      // Unready turns ready at the first pass; later failures while unready are not announced.
      {"fffffpf", {none, none, unready("down 3", 0), none, none, ready(1), none}},
      {"ffpfffpp", {none, none, ready(0), none, none, unready("down 6", 1), ready(2), none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checks);
    EXPECT_EQ(run(c.checks), c.changes);
  }
}

TEST(ProbeDebounce, FailuresStayAtTheirMaximum) {
  ProbeState state;
  state.readiness = Readiness::Unready;
  state.failures = std::numeric_limits<std::uint32_t>::max();
  state.next_sequence = 4;
  auto step = debounce(state, fail("down"));
  EXPECT_EQ(step.state, state);
  EXPECT_FALSE(step.change);

  state.readiness = Readiness::Ready;  // not reachable by checks, but the rule holds
  step = debounce(state, fail("down"));
  EXPECT_EQ(step.state.failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(step.change, (ReadinessChange{Readiness::Unready, "down", 4}));
  EXPECT_EQ(step.state.next_sequence, 5u);
}

}  // namespace
}  // namespace qel::app
