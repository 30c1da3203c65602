/*
 * Exercises the cache of names looked up in other projects and the lookup layer on top of it. The
 * cache tests call get and put directly: get answers Cached, Join (another caller already leads a
 * flight for the key) or Lead (the caller is to fetch and then put). The OrgNames tests run
 * lookups as coroutines on an IoLoop against a GatedResolver, whose call counter shows which
 * lookups shared a call or hit the cache. Time in the expiry tests comes from a ManualClock, so
 * their boundaries are exact.
 */
#include "agent/resolver/org_names.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/io_loop.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so that the closures from fn() and the copies of this struct all see one time point;
  // advance() can therefore be const and still move a clock already handed to a cache.
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1h);
  MonotonicClock fn() const {
    // Captures the pointer, not the time, so each call reads the value as it is after the latest
    // advance().
    return [now = now] { return *now; };
  }
  void advance(Clock::duration d) const { *now += d; }
};

// Only the project is filled in; the tests use it to tell one result from another.
OrgLookupResult found(std::string project) {
  ResolverSnapshot s;
  s.project = std::move(project);
  return std::make_shared<const ResolverSnapshot>(std::move(s));
}

// The name comes first here although the key itself starts with the project, so that most calls
// can leave the project out.
OrgNameKey key(std::string name, std::string project = "other") { return {std::move(project), std::move(name)}; }

template <class T>
bool is(const OrgNameCache::Probe& p) {
  return std::holds_alternative<T>(p);
}

// Both entries are stored at the same instant. The clock then reads 999 ms, 1000 ms, 4999 ms and
// 5000 ms after it, one step before and one step at each of the two expiry times.
TEST(OrgNameCache, KeepsFoundForFiveSecondsAndNotFoundForOne) {
  ManualClock clock;
  OrgNameCache cache({}, clock.fn());
  // The Lead is a temporary that is gone after this line, yet the put below still stores: put
  // needs no open flight.
  ASSERT_TRUE(is<OrgNameCache::Lead>(cache.get(key("api"))));
  cache.put(key("api"), found("other"));
  ASSERT_TRUE(is<OrgNameCache::Lead>(cache.get(key("gone"))));
  cache.put(key("gone"), std::unexpected(OrgLookupError::NotFound));

  clock.advance(999ms);
  EXPECT_TRUE(is<OrgNameCache::Cached>(cache.get(key("gone"))));
  clock.advance(1ms);  // exactly at expires_at: expired
  EXPECT_TRUE(is<OrgNameCache::Lead>(cache.get(key("gone"))));

  clock.advance(3999ms);  // hits leave expires_at alone
  auto hit = cache.get(key("api"));
  ASSERT_TRUE(is<OrgNameCache::Cached>(hit));
  EXPECT_EQ((*std::get<OrgNameCache::Cached>(hit).result)->project, "other");
  clock.advance(1ms);
  EXPECT_TRUE(is<OrgNameCache::Lead>(cache.get(key("api"))));
  EXPECT_TRUE(cache.contains(key("api")));  // expired entries stay until replaced or swept
}

TEST(OrgNameCache, StoresNoTransientResultAndSeparatesPublicKeys) {
  OrgNameCache cache;
  // If this were a temporary, its sender would go at once and the next get would be told Lead
  // instead of Join.
  auto lead = cache.get(key("api"));  // held: the flight stays open
  ASSERT_TRUE(is<OrgNameCache::Lead>(lead));
  EXPECT_TRUE(is<OrgNameCache::Join>(cache.get(key("api"))));
  auto public_lead = cache.get(key("api", ""));  // the public zone's key is another
  EXPECT_TRUE(is<OrgNameCache::Lead>(public_lead));
  cache.put(key("api"), std::unexpected(OrgLookupError::Transient));
  // The public key's flight is still open here, so size() counts stored results and not flights.
  EXPECT_EQ(cache.size(), 0u);
  // The first lead is still held, so a new Lead shows that put ended the flight even though it
  // stored nothing.
  EXPECT_TRUE(is<OrgNameCache::Lead>(cache.get(key("api"))));
}

TEST(OrgNameCache, AnAbandonedFlightIsLedAgainAndReleasesItsWaiters) {
  test::IoLoop loop;
  OrgNameCache cache;
  auto lead = cache.get(key("api"));
  auto join = std::get<OrgNameCache::Join>(cache.get(key("api")));
  std::get<OrgNameCache::Lead>(lead).sender.reset();  // the leader's request was abandoned
  // changed() gives false when the sender goes away without having sent a result; that is how a
  // waiter learns that no answer will come.
  EXPECT_FALSE(loop.run(join.receiver.changed()));
  EXPECT_TRUE(is<OrgNameCache::Lead>(cache.get(key("api"))));
}

TEST(OrgNameCache, TrimsExpiredEntriesFirstThenTheLeastRecentlyUsed) {
  ManualClock clock;
  OrgNameCache cache({}, clock.fn());
  // The get before each put matters for a name already cached: it is a hit, and so makes the entry
  // recent before the put replaces it.
  auto store = [&](const std::string& name, OrgLookupResult r) {
    cache.get(key(name));
    cache.put(key(name), r);
  };
  // The clock stands still while the cache fills, so nothing has expired and the 513th entry can
  // only push out the least recently used one.
  for (int i = 0; i < 512; ++i) store("n" + std::to_string(i), found("other"));
  ASSERT_EQ(cache.size(), 512u);
  cache.get(key("n0"));  // a hit makes n0 recent: n1 is now the oldest
  store("n512", found("other"));
  EXPECT_EQ(cache.size(), 512u);
  EXPECT_TRUE(cache.contains(key("n0")));
  EXPECT_FALSE(cache.contains(key("n1")));
  EXPECT_TRUE(cache.contains(key("n2")));

  // Ten NotFound entries expire; the next store past the bound sweeps them all.
  for (int i = 2; i < 12; ++i) store("n" + std::to_string(i), std::unexpected(OrgLookupError::NotFound));
  // Two seconds is past the one second of NotFound entries but within the five of found ones.
  clock.advance(2s);
  store("late", found("other"));
  // 512 entries, less the ten swept, plus "late" gives 503.
  EXPECT_EQ(cache.size(), 503u);
  EXPECT_FALSE(cache.contains(key("n5")));
  // n12 is the least recently used entry by now, since n0 was hit and n2 to n11 were stored again.
  // It stays because the sweep already made room.
  EXPECT_TRUE(cache.contains(key("n12")));
}

// Lets the coroutines already started on the strand run on to their next wait.
asio::awaitable<void> yield(int times = 4) {
  // Each post puts this coroutine behind the work already queued on its executor. Several rounds
  // are used because a lookup may itself need more than one turn before it reaches its real wait.
  for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A server stand-in behind the call interface: counts calls, answers when the gate opens (or
// never, when it stays shut).
struct GatedResolver {
  // Shared with the callables from fn(), so the test can read the count after handing one to
  // OrgNames.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<rt::WatchSender<bool>> gate;
  rt::WatchReceiver<bool> gate_rx;
  OrgStateResult answer;

  explicit GatedResolver(OrgStateResult a) : GatedResolver(std::move(a), rt::watch_channel<bool>(false)) {}
  // The public constructor delegates here so that both ends of a single channel can be moved into
  // their members.
  GatedResolver(OrgStateResult a, std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> gate_channel)
      : gate(std::make_shared<rt::WatchSender<bool>>(std::move(gate_channel.first))),
        gate_rx(std::move(gate_channel.second)),
        answer(std::move(a)) {}
  // The coroutine uses the captures through the lambda object rather than through copies in its
  // own frame, so the callable must outlive the calls it has started.
  OrgNameResolver fn() {
    return [calls = calls, rx = gate_rx, answer = answer](std::string, std::string) mutable
           -> asio::awaitable<OrgStateResult> {
      // Counted before the wait, so a call that later times out or is abandoned counts too.
      ++*calls;
      // The gate's value stays true once sent, so calls made after that answer at once instead of
      // waiting for another send.
      if (!rx.borrow()) co_await rx.changed();
      co_return answer;
    };
  }
  // Lets the other branches reach their first wait, then opens the gate.
  asio::awaitable<void> open_later() {
    co_await yield();
    gate->send(true);
  }
};

ResolverState state_of(std::string project) {
  ResolverState s;
  s.project = std::move(project);
  return s;
}

TEST(OrgNames, ConcurrentMissesShareOneCallAndOneSnapshot) {
  test::IoLoop loop;
  GatedResolver server(state_of("other"));
  OrgNames names(server.fn());
  // The closure is a temporary, but it lives to the end of this statement, and run returns only
  // when the coroutine has its result.
  auto [a, b] = loop.run([&]() -> asio::awaitable<std::tuple<OrgLookupResult, OrgLookupResult>> {
    // The operands start from left to right: the first lookup leads, the second joins it, and
    // open_later() yields before it lets the server answer. It returns void, so only the two
    // lookups appear in the tuple.
    co_return co_await (names.lookup("other", "api") &&
                        (names.lookup("other", "api") && server.open_later()));
  }());
  EXPECT_EQ(*server.calls, 1);
  ASSERT_TRUE(a && b);
  // Compares addresses: both callers hold the very same snapshot, not equal copies.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->project, "other");
  // Cached now: no further call.
  EXPECT_TRUE(loop.run(names.lookup("other", "api")).has_value());
  EXPECT_EQ(*server.calls, 1);
}

TEST(OrgNames, ASlowServerGivesTransientToTheLeaderAndItsWaiters) {
  test::IoLoop loop;
  GatedResolver server(state_of("other"));  // the gate never opens
  // A short call limit keeps the test quick, since each lookup that reaches this server runs into
  // it.
  OrgNames names(server.fn(), OrgNameLimits{.call = 20ms});
  auto [a, b] = loop.run(names.lookup("other", "api") && names.lookup("other", "api"));
  EXPECT_EQ(a, OrgLookupResult(std::unexpected(OrgLookupError::Transient)));
  EXPECT_EQ(b, OrgLookupResult(std::unexpected(OrgLookupError::Transient)));
  EXPECT_EQ(*server.calls, 1);
  static_cast<void>(loop.run(names.lookup("other", "api")));  // not cached: asked again
  EXPECT_EQ(*server.calls, 2);
}

TEST(OrgNames, CachesNotFoundButNotOtherFailures) {
  test::IoLoop loop;
  for (auto error : {OrgLookupError::NotFound, OrgLookupError::Transient}) {
    GatedResolver server{OrgStateResult(std::unexpected(error))};
    // Opened before the first lookup, so the server's own error is what comes back and not a
    // timeout.
    server.gate->send(true);
    OrgNames names(server.fn());
    EXPECT_EQ(loop.run(names.lookup("", "shop")), OrgLookupResult(std::unexpected(error)));
    static_cast<void>(loop.run(names.lookup("", "shop")));  // only the calls count here
    // NotFound is answered from the cache the second time, one call in all; Transient is asked
    // again, two calls.
    EXPECT_EQ(*server.calls, error == OrgLookupError::NotFound ? 1 : 2);
  }
}

// The left lookup must start first to become the leader. The shut gate holds it while yield()
// finishes, so `||` cancels it; by then the second lookup has joined and makes no call of its own.
TEST(OrgNames, AWaiterOfAnAbandonedLeaderGetsTransient) {
  test::IoLoop loop;
  GatedResolver server(state_of("other"));
  OrgNames names(server.fn());
  auto waiter = loop.run([&]() -> asio::awaitable<OrgLookupResult> {
    // The leader's request goes away (the `||` cancels it) while the waiter waits on it.
    auto [abandoned, w] = co_await ((names.lookup("other", "api") || yield()) &&
                                    names.lookup("other", "api"));
    (void)abandoned;
    co_return w;
  }());
  EXPECT_EQ(waiter, OrgLookupResult(std::unexpected(OrgLookupError::Transient)));
  EXPECT_FALSE(names.cache().contains(key("api")));
  server.gate->send(true);
  EXPECT_TRUE(loop.run(names.lookup("other", "api")).has_value());  // led again
  // One call by the abandoned leader and one by the lookup above; the waiter made none.
  EXPECT_EQ(*server.calls, 2);
}

}  // namespace
}  // namespace qel::agent
