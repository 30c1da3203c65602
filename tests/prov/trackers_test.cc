/*
 * Checks the bookkeeping of revisions and names: revisions count as news only when they rise, and
 * a name is either waiting or has a state once settled.
 */
#include "prov/trackers.h"

#include <gtest/gtest.h>

namespace qel::prov {
namespace {

TEST(ProviderSessionTrackers, ObserveRevisionKeepsOnlyNewerRevisionsPerKey) {
  RevisionTracker tracker;
  // The steps share one tracker, so their order matters: 6 is news only because 5 came before.
  // Revision 1 is news for pool-b although pool-a already stands at 6.
  const struct {
    std::string key;
    std::int64_t revision;
    bool news;
  } steps[] = {
      {"pool-a", 5, true}, {"pool-a", 5, false}, {"pool-a", 4, false},
      {"pool-a", 6, true}, {"pool-b", 1, true},  {"pool-b", -1, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key + " " + std::to_string(s.revision));
    EXPECT_EQ(tracker.observe_revision(s.key, s.revision), s.news);
  }
}

TEST(ProviderSessionTrackers, KeepMaxReturnsTheHighestSoFar) {
  RevisionTracker tracker;
  EXPECT_FALSE(tracker.highest());
  // The first value is kept even when negative, so the maximum does not start from zero.
  EXPECT_EQ(tracker.keep_max(-4), -4);
  EXPECT_EQ(tracker.keep_max(7), 7);
  EXPECT_EQ(tracker.keep_max(3), 7);
  EXPECT_EQ(tracker.highest(), 7);
}

TEST(ProviderSessionTrackers, NamesWaitUntilSettled) {
  NameTracker names;
  EXPECT_TRUE(names.mark_pending("vm-1"));
  EXPECT_FALSE(names.mark_pending("vm-1"));  // already waiting
  EXPECT_FALSE(names.has_state("vm-1"));
  names.settle("vm-1", 2);
  EXPECT_FALSE(names.is_pending("vm-1"));
  EXPECT_TRUE(names.has_state("vm-1"));
  EXPECT_FALSE(names.mark_pending("vm-1"));  // has a state
  // Settling again replaces the state, 2 by 3.
  names.settle("vm-1", 3);
  EXPECT_EQ(names.state("vm-1"), 3);
  names.settle("vm-2", 1);  // never waited
  EXPECT_EQ(names.state("vm-2"), 1);
}

}  // namespace
}  // namespace qel::prov
