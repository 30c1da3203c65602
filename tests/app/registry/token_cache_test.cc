/*
 * Drives the registry token cache from the splitting of a scope into keys, through the lifetime a
 * reply grants, to lookups by HTTP method and path. Tokens go in under a scope and come out by
 * request, so a lookup also checks which scope and action the request maps to. The cache reads the
 * time through a function it is given, which lets the tests step over an expiry without sleeping.
 */
#include "app/registry/token_cache.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A repository scope gives one key per action, trimmed, with blank actions dropped. If no action
// is left, as in "repository:a:,", the whole scope is the key, and so it is for other types such
// as "registry:catalog:*".
TEST(RegistryTokenCache, KeysSplitTheActionsOfARepositoryScope) {
  const struct {
    std::optional<std::string> scope;
    std::vector<std::string> keys;
  } cases[] = {
      {std::nullopt, {""}},
      {"repository:a/b:pull,push", {"repository:a/b:pull", "repository:a/b:push"}},
      {"repository:a/b: pull , ,push ", {"repository:a/b:pull", "repository:a/b:push"}},
      {"repository:host:5000/a:pull", {"repository:host:5000/a:pull"}},
      {"repository:a:", {"repository:a:"}},
      {"repository:a:,", {"repository:a:,"}},
      {"repository:nocolon", {"repository:nocolon"}},
      {"registry:catalog:*", {"registry:catalog:*"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope.value_or("<none>"));
    EXPECT_EQ(token_cache_keys(c.scope), c.keys);
  }
}

// Works out as max(seconds, 60) - 10: 300 gives 290, while 0 and an absent value both give 50 and
// must not wrap below zero.
TEST(RegistryTokenCache, LifetimeLeavesTenSecondsAndAtLeastFifty) {
  EXPECT_EQ(token_lifetime(300), 290s);
  EXPECT_EQ(token_lifetime(61), 51s);
  EXPECT_EQ(token_lifetime(60), 50s);
  EXPECT_EQ(token_lifetime(0), 50s);
  EXPECT_EQ(token_lifetime(std::nullopt), 50s);
}

class FakeClock {
 public:
  // The function captures this, so a cache built from it sees later advances, and the clock has to
  // outlive that cache.
  SteadyNow now() {
    return [this] { return now_; };
  }
  void advance(Clock::duration d) { now_ += d; }

 private:
  Clock::time_point now_ = Clock::time_point(1000h);
};

TEST(RegistryTokenCache, TokensServeTheirScopeUntilTheyExpire) {
  FakeClock clock;
  TokenCache cache(clock.now());
  cache.store("repository:app:pull,push", "rw", 290s);
  EXPECT_EQ(cache.lookup("GET", "/v2/app/manifests/1"), "rw");
  EXPECT_EQ(cache.lookup("PUT", "/v2/app/blobs/uploads/u?digest=d"), "rw");
  EXPECT_EQ(cache.lookup("GET", "/v2/other/manifests/1"), std::nullopt);
  clock.advance(289s);
  EXPECT_EQ(cache.lookup("GET", "/v2/app/manifests/1"), "rw");
  // Now exactly 290 s after the store. The expiry instant itself no longer serves.
  clock.advance(1s);
  EXPECT_EQ(cache.lookup("GET", "/v2/app/manifests/1"), std::nullopt);
  // A fresh token for one action replaces only that key.
  cache.store("repository:app:pull", "r2", 50s);
  EXPECT_EQ(cache.lookup("HEAD", "/v2/app/blobs/sha256:1"), "r2");
  // PATCH needs the push key, which still holds the expired "rw".
  EXPECT_EQ(cache.lookup("PATCH", "/v2/app/blobs/uploads/u"), std::nullopt);
}

TEST(RegistryTokenCache, AnUnscopedTokenServesScopesWithoutAnEntryOfTheirOwn) {
  FakeClock clock;
  TokenCache cache(clock.now());
  cache.store(std::nullopt, "any", 50s);
  EXPECT_EQ(cache.lookup("GET", "/v2/app/manifests/1"), "any");
  EXPECT_EQ(cache.lookup("GET", "/v2/_catalog"), "any");
  // Never for a request without a scope.
  EXPECT_EQ(cache.lookup("GET", "/v2/"), std::nullopt);
  EXPECT_EQ(cache.lookup("GET", "/elsewhere"), std::nullopt);
  // An expired entry of the scope itself does not fall back to it.
  cache.store("repository:app:pull", "short", 10s);
  // Past the scoped token's 10 s but within the unscoped one's 50 s.
  clock.advance(20s);
  EXPECT_EQ(cache.lookup("GET", "/v2/app/manifests/1"), std::nullopt);
  EXPECT_EQ(cache.lookup("GET", "/v2/other/manifests/1"), "any");
}

TEST(RegistryTokenCache, ALifetimeBeyondTheClockNeverExpires) {
  FakeClock clock;
  TokenCache cache(clock.now());
  // Now plus this lifetime does not fit the clock; a wrapped sum would lie in the past and the
  // lookup would fail.
  cache.store("repository:app:pull", "forever", token_lifetime(UINT64_MAX));
  clock.advance(24h * 365 * 100);
  EXPECT_EQ(cache.lookup("GET", "/v2/app/manifests/1"), "forever");

  // From the lowest time point even max minus now overflows, so a guard written that way would
  // break here.
  TokenCache at_the_start([] { return Clock::time_point::min(); });
  at_the_start.store("repository:app:pull", "t", token_lifetime(UINT64_MAX));
  EXPECT_EQ(at_the_start.lookup("GET", "/v2/app/manifests/1"), "t");
}

}  // namespace
}  // namespace qel::app
