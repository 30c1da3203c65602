/*
 * Exercises the in-memory table of endpoint readiness. It holds one entry for each pair of app and
 * endpoint: a later record overwrites the earlier one, and a snapshot returns the entries sorted.
 * Entries leave by app name, through a direct removal, a list of apps to keep, or a guard that
 * removes its app when it is released.
 */
#include "agent/apps/endpoint_store.h"

#include <gtest/gtest.h>

#include <array>

namespace qel::agent {
namespace {

using app::Readiness;

// Reduces a snapshot to its keys in snapshot order, so tests of order and removal need not repeat
// status and reason.
std::vector<std::pair<std::string, std::string>> keys(const EndpointStore& store) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : store.snapshot()) out.emplace_back(s.app, s.endpoint);
  return out;
}

using Keys = std::vector<std::pair<std::string, std::string>>;

TEST(EndpointStore, LaterTransitionReplacesTheEntry) {
  auto store = EndpointStore::create();
  store->record("web", "http", Readiness::Unready, "connection refused");
  store->record("web", "http", Readiness::Ready, "");
  EXPECT_EQ(store->snapshot(),
            (std::vector<EndpointStatus>{{"web", "http", "ready", ""}}));
}

// Capitals come first, as 'W' is 0x57 and 'a' is 0x61. The byte 0xc3 sorts last only if bytes are
// compared as unsigned; as a signed char it would be negative and come first.
TEST(EndpointStore, SnapshotIsInByteOrderOfAppThenEndpoint) {
  auto store = EndpointStore::create();
  store->record("web", "http", Readiness::Ready, "");
  store->record("ab", "x", Readiness::Ready, "");
  store->record("api", "metrics", Readiness::Unready, "timeout");
  store->record("api", "http", Readiness::Unknown, "");
  store->record("a", "x", Readiness::Ready, "");
  store->record("\xc3\xa9", "x", Readiness::Ready, "");  // a high byte sorts after ASCII
  store->record("Web", "http", Readiness::Ready, "");
  EXPECT_EQ(keys(*store), (Keys{{"Web", "http"},
                                {"a", "x"},
                                {"ab", "x"},
                                {"api", "http"},
                                {"api", "metrics"},
                                {"web", "http"},
                                {"\xc3\xa9", "x"}}));
  auto snap = store->snapshot();
  EXPECT_EQ(snap[3].status, "unknown");
  EXPECT_EQ(snap[4], (EndpointStatus{"api", "metrics", "unready", "timeout"}));
}

// Four apps with two endpoints each, eight entries in all. "web2" and "Web" are there to catch a
// match by prefix or without regard to case.
class EndpointStoreRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* app : {"api", "web", "web2", "Web"}) {
      store->record(app, "http", Readiness::Ready, "");
      store->record(app, "metrics", Readiness::Unready, "down");
    }
  }
  std::shared_ptr<EndpointStore> store = EndpointStore::create();
};

TEST_F(EndpointStoreRemoval, RemoveAppMatchesTheExactName) {
  store->remove_app("web");
  EXPECT_EQ(keys(*store), (Keys{{"Web", "http"},
                                {"Web", "metrics"},
                                {"api", "http"},
                                {"api", "metrics"},
                                {"web2", "http"},
                                {"web2", "metrics"}}));
}

TEST_F(EndpointStoreRemoval, RetainAppsKeepsExactlyTheNamedApps) {
  // Unsorted and with a duplicate, so the list of apps to keep need be neither ordered nor unique.
  const std::array<std::string_view, 3> running{"web", "api", "web"};
  store->retain_apps(running);
  EXPECT_EQ(keys(*store),
            (Keys{{"api", "http"}, {"api", "metrics"}, {"web", "http"}, {"web", "metrics"}}));
  // An empty list means that no app runs, not that there is nothing to do.
  store->retain_apps({});
  EXPECT_TRUE(store->snapshot().empty());
}

TEST_F(EndpointStoreRemoval, GuardRemovesItsAppWhenDestroyed) {
  {
    EndpointStatusGuard guard("web", store);
    // The moved-from guard must let go of "web", or its own destruction would remove the app a
    // second time.
    EndpointStatusGuard moved = std::move(guard);
    EndpointStatusGuard other("api", store);
    other = std::move(moved);  // releases api now, web when `other` goes
    // Eight entries less the two of "api" leave six; "web" is still held and goes at the end of
    // the block, leaving four.
    EXPECT_EQ(keys(*store).size(), 6u);
  }
  EXPECT_EQ(keys(*store),
            (Keys{{"Web", "http"}, {"Web", "metrics"}, {"web2", "http"}, {"web2", "metrics"}}));
}

}  // namespace
}  // namespace qel::agent
