/*
 * Checks the store that holds the latest resolver state pushed to the node, the snapshot made from
 * it and the JSON form of its zones. A state goes in through apply(), which either refuses it as
 * stale or makes it current and publishes its zones to subscribers. Readers then see it through
 * current(), pool(), a subscription, or the waits that end when a state arrives. Several tests
 * depend on order: a receiver reports a change only until borrow_and_update() marks it seen, so
 * each has_changed() check comes before that call.
 */
#include "agent/resolver/resolver_store.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/io_loop.h"

namespace qel::agent {
namespace {

using Applied = ResolverStore::Applied;

// The suffix is the same throughout, so the internal zone to expect is the project followed by
// ".corp.internal". No public zone fields are set, which leaves the public zone absent.
ResolverState state(std::string project, std::uint64_t revision) {
  ResolverState s;
  s.project = std::move(project);
  s.revision = revision;
  s.suffix = "corp.internal";
  return s;
}

TEST(ResolverStore, AppliesByProjectAndRevision) {
  ResolverStore store;
  auto rx = store.subscribe();
  // A subscriber that comes before the first push holds an empty value rather than failing or
  // waiting.
  EXPECT_FALSE(rx.borrow().has_value());
  EXPECT_EQ(store.apply(state("web", 5)), Applied::yes);  // the first push, whatever its revision
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), (Zones{"web.corp.internal", std::nullopt}));

  // The same revision is applied and published again.
  EXPECT_EQ(store.apply(state("web", 5)), Applied::yes);
  EXPECT_TRUE(rx.has_changed());
  // Marks the repeated publication as seen; otherwise the has_changed() check after the stale push
  // would be true because of this one.
  rx.borrow_and_update();

  // Revision 4 is below the current 5 of the same project, so nothing is stored and subscribers
  // are not woken.
  EXPECT_EQ(store.apply(state("web", 4)), Applied::stale);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(store.current()->revision, 5u);

  // Revisions are compared only within one project: revision 1 of "api" replaces revision 5 of
  // "web".
  EXPECT_EQ(store.apply(state("api", 1)), Applied::yes);  // another project, lower revision
  EXPECT_EQ(store.current()->project, "api");
  auto late = store.subscribe();
  // What is current at the time of subscribing counts as seen, so a late subscriber has to borrow
  // the value first instead of waiting for a change.
  EXPECT_FALSE(late.has_changed());
}

// A zone that is not a DNS name does not hold the answers back: the state is applied and its
// zones published as pushed (the node's DNS checks what it routes).
TEST(ResolverStore, AppliesZonesThatAreNotDnsNames) {
  ResolverStore store;
  // Applied before the subscription, so the first change the receiver reports comes from the first
  // row below.
  ASSERT_EQ(store.apply(state("web", 1)), Applied::yes);
  auto rx = store.subscribe();
  const struct {
    std::string project, suffix, org, base;
  } odd[] = {
      {"web app", "corp.internal", "", ""},
      {"web", "corp.internal\nnameserver 1.2.3.4", "", ""},
      {"", "corp.internal", "", ""},
      {"web", "corp.internal", "acme;reboot", "example.com"},
      {"-web", "corp.internal", "", ""},
  };
  std::uint64_t revision = 1;
  for (const auto& c : odd) {
    SCOPED_TRACE(c.project + "|" + c.suffix + "|" + c.org);
    // Each row takes the next revision, 2 to 6. Reusing a lower one for the project "web" could be
    // refused as stale and would say nothing about the zone.
    auto s = state(c.project, ++revision);
    s.suffix = c.suffix;
    s.org_code = c.org;
    s.public_base_domain = c.base;
    s.serve_public_zone = true;
    EXPECT_EQ(store.apply(std::move(s)), Applied::yes);
    // The local counter is compared because the state itself has been moved into the store.
    EXPECT_EQ(store.current()->revision, revision);
    ASSERT_TRUE(rx.has_changed());
    const auto zones = rx.borrow_and_update();
    ASSERT_TRUE(zones.has_value());
    // The zone is the plain joining of both parts with a dot: an empty project gives
    // ".corp.internal", and the line break in a suffix is kept.
    EXPECT_EQ(zones->internal, c.project + "." + c.suffix);
  }
}

// Covers what from_state() changes on the way: the names of a pool are merged, ports are narrowed,
// empty strings become absent values and the public zone is put together.
TEST(ResolverSnapshot, ConvertsThePushedState) {
  auto s = state("web", 3);
  s.org_code = "acme";
  s.public_base_domain = "example.com";
  s.serve_public_zone = true;
  ResolverPool pool;
  pool.pool = "db";
  // Holds a duplicate and the pool's own name. The snapshot lists each name once, the pool's own
  // included, so four pushed names become "db", "pg" and "replica".
  pool.service_names = {"pg", "pg", "replica", "db"};
  ResolverEndpoint sql;
  sql.name = "sql";
  // One more than a 16-bit port can hold; the snapshot shows 0 for it.
  sql.port = 65536;
  // An empty service name is read as none given, so the snapshot holds no value there.
  sql.service_name = "";
  ResolverEndpoint ui;
  ui.name = "ui";
  ui.port = 8080;
  ui.service_name = "front";
  pool.endpoints = {sql, ui};
  s.pools.push_back(pool);
  auto snap = ResolverSnapshot::from_state(s);
  EXPECT_EQ(snap.public_zone, "acme.example.com");
  EXPECT_EQ(snap.pools[0].service_names, (std::vector<std::string>{"db", "pg", "replica"}));
  EXPECT_EQ(snap.pools[0].endpoints[0].port, 0);
  EXPECT_FALSE(snap.pools[0].endpoints[0].service_name.has_value());
  EXPECT_EQ(snap.pools[0].endpoints[1].port, 8080);
  EXPECT_EQ(snap.pools[0].endpoints[1].service_name, "front");

  // The public zone needs the serve flag, the organisation code and the base domain together; each
  // row takes away one of them.
  for (auto [serve, org, base] : {std::tuple{true, "", "example.com"}, std::tuple{true, "acme", ""},
                                  std::tuple{false, "acme", "example.com"}}) {
    auto t = state("web", 1);
    t.serve_public_zone = serve;
    t.org_code = org;
    t.public_base_domain = base;
    EXPECT_FALSE(ResolverSnapshot::from_state(t).public_zone.has_value());
  }
}

TEST(ResolverStore, FindsPoolsByNameOrServiceNameInPushedOrder) {
  ResolverStore store;
  // Before any push the lookup finds nothing; it does not wait for a state.
  EXPECT_FALSE(store.pool("db").has_value());
  auto s = state("web", 1);
  for (auto [name, service] : {std::pair{"db", ""}, std::pair{"a", "shared"}, std::pair{"b", "shared"}}) {
    ResolverPool p;
    p.pool = name;
    // An empty string in the table means that the pool has no service name, so "db" can be found
    // by its pool name alone.
    if (*service) p.service_names.push_back(service);
    s.pools.push_back(p);
  }
  store.apply(std::move(s));
  EXPECT_EQ(store.pool("db")->name, "db");
  // Both "a" and "b" carry "shared"; the one pushed first wins.
  EXPECT_EQ(store.pool("shared")->name, "a");
  // The lookup compares letter case, so callers have to pass the name as it was pushed.
  EXPECT_FALSE(store.pool("DB").has_value());
}

TEST(ResolverStore, WaitCurrentReturnsAtOnceOnApplyOrAtTheDeadline) {
  test::IoLoop loop;
  ResolverStore store;
  // Running into the deadline is not an error here: the result is a null state, which callers have
  // to check. internal_zone() below turns the same case into an error with a message.
  EXPECT_EQ(loop.run(store.wait_current(std::chrono::milliseconds(20))), nullptr);
  auto r = loop.run(store.internal_zone(std::chrono::milliseconds(20)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "internal zone unknown: no resolver state pushed to this node yet");

  // An apply during the wait ends it long before the (hour-long) deadline.
  auto fut = boost::asio::co_spawn(loop.executor(), store.wait_current(std::chrono::hours(1)),
                                   boost::asio::use_future);
  // Runs on the test's thread while the coroutine belongs to the loop, so it may come before the
  // wait has begun. Both orders give the same result, because a state that is already there ends
  // the wait at once.
  store.apply(state("web", 1));
  EXPECT_EQ(fut.get()->project, "web");
  // This is the bare suffix, without the project, unlike the `internal` member of Zones, which
  // would be "web.corp.internal".
  EXPECT_EQ(*loop.run(store.internal_zone()), "corp.internal");
}

TEST(Zones, JsonRoundTripAndStrictReading) {
  // An absent public zone is written as an explicit null; the reader also accepts the field left
  // out.
  EXPECT_EQ(zones_to_json(Zones{"a.b", std::nullopt}), R"({"internal":"a.b","public":null})");
  EXPECT_EQ(zones_to_json(Zones{"a.b", "c.d"}), R"({"internal":"a.b","public":"c.d"})");
  // Objects may hold unknown fields and any field order, while the array form is positional and
  // needs exactly two elements. Errors are compared with their position, counted from 1: in the
  // row with the duplicate field, column 28 is the closing quote of the second key, and after a
  // line break the column starts again.
  const struct {
    std::string text;
    std::optional<Zones> zones;
    std::string error;  // when no zones: the whole message
  } cases[] = {
      {R"({"public":"c.d","internal":"a.b","x":1})", Zones{"a.b", "c.d"}, ""},
      {R"({"internal":"a.b","public":null})", Zones{"a.b", std::nullopt}, ""},
      {R"({"internal":"a.b"})", Zones{"a.b", std::nullopt}, ""},
      {R"(["a.b","c.d"])", Zones{"a.b", "c.d"}, ""},
      {R"(["a.b",null])", Zones{"a.b", std::nullopt}, ""},
      {R"({"public":"c.d"})", std::nullopt, "missing field `internal` at line 1 column 16"},
      {R"({"internal":"a.b","internal":"x"})", std::nullopt,
       "duplicate field `internal` at line 1 column 28"},
      {R"(["a.b"])", std::nullopt,
       "invalid length 1, expected struct Zones with 2 elements at line 1 column 7"},
      {R"(["a.b","c.d","e.f"])", std::nullopt, "trailing characters at line 1 column 14"},
      {"{\"internal\":\n  5}", std::nullopt,
       "invalid type: integer `5`, expected a string at line 2 column 3"},
      {R"({"internal":"a.b","public":["c.d"]})", std::nullopt,
       "invalid type: sequence, expected a string at line 1 column 27"},
      {R"({"internal":"a.b","public":false})", std::nullopt,
       "invalid type: boolean `false`, expected a string at line 1 column 32"},
      {R"("a.b")", std::nullopt,
       "invalid type: string \"a.b\", expected struct Zones at line 1 column 5"},
      {R"({"internal":"a.b"} x)", std::nullopt, "trailing characters at line 1 column 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto z = zones_from_json(c.text);
    // Stops here on a mismatch, since the branches below read either the value or the error and
    // only one of them exists.
    ASSERT_EQ(z.has_value(), c.zones.has_value()) << (z ? "" : z.error().message());
    if (z) {
      EXPECT_EQ(*z, *c.zones);
    } else {
      EXPECT_EQ(z.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qel::agent
