/*
 * Checks the free functions behind a converge pass: unique app names, version text, the registry
 * host, the smallest renewal delay and the lookup from an endpoint name to pool addresses. The
 * first four are tested as plain input and output, mostly from tables. The lookup joins two
 * sources, so its fixture holds a resolver store, filled in SetUp, and an address watch that stays
 * empty until the test pushes to it. That order matters, because the lookup is asked once before
 * the push.
 */
#include "agent/apps/converge_pass.h"

#include <gtest/gtest.h>

#include "agent/pool_loopback/pool_addresses.h"

namespace qel::agent {
namespace {

AppAssignment assignment(std::string name, std::optional<std::string> version = std::nullopt) {
  AppAssignment a;
  a.name = std::move(name);
  a.version = std::move(version);
  return a;
}

// Result i belongs to app i, and the earlier app keeps its name. In the third case the second
// "web" has already become "web-2", so the app really named "web-2" gets a suffix on its own name
// and ends as "web-2-2".
TEST(ConvergePassNames, EveryAppGetsANameAndADirectoryOfItsOwn) {
  struct Case {
    std::vector<AppAssignment> apps;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{assignment("web", "1"), assignment("web", "2")}, {"web", "web-2"}},
      {{assignment("web"), assignment("web"), assignment("web")}, {"web", "web-2", "web-3"}},
      // An own name taken by an earlier duplicate moves on.
      {{assignment("web"), assignment("web"), assignment("web-2")}, {"web", "web-2", "web-2-2"}},
      // Two names that share a directory once made file-name safe, same version.
      {{assignment("a b", "1"), assignment("a_b", "1")}, {"a b", "a_b-2"}},
      // Different versions are different directories.
      {{assignment("a b", "1"), assignment("a_b", "2")}, {"a b", "a_b"}},
      // No version and "default" share the "default" directory.
      {{assignment("x"), assignment("x", "default")}, {"x", "x-2"}},
      // Byte for byte: case differs, names differ.
      {{assignment("Web"), assignment("web")}, {"Web", "web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    EXPECT_EQ(dedupe_app_names(c.apps), c.names);
  }
}

// Only an absent version becomes "default"; a version given as empty text stays empty.
TEST(ConvergePassNames, VersionTextDefaultsToDefault) {
  EXPECT_EQ(version_text(assignment("web")), "default");
  EXPECT_EQ(version_text(assignment("web", "")), "");
  EXPECT_EQ(version_text(assignment("web", "1.2")), "1.2");
}

TEST(ConvergePassRegistryHost, FromTheServerUrl) {
  struct Case {
    std::string_view url;
    RegistryHost host;
  };
  const std::vector<Case> cases = {
      {"https://qel.example.com", {"qel.example.com", false}},
      {"https://qel.example.com///", {"qel.example.com", false}},
      {"http://127.0.0.1:5000/", {"127.0.0.1:5000", true}},
      {"qel.example.com/", {"qel.example.com", false}},
      {"HTTPS://qel.example.com", {"HTTPS://qel.example.com", false}},
      {"Http://host", {"Http://host", false}},
      {"https://", {"", false}},
      {"http://", {"", true}},
      {"https:/", {"https:", false}},
      {"", {"", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(registry_host(c.url), c.host);
  }
}

TEST(ConvergePassRenewal, TheSmallestDelayOfTheStartedAppsWins) {
  using app::RenewalDelay;
  struct Case {
    std::vector<std::optional<RenewalDelay>> apps;
    std::optional<RenewalDelay> pass;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{RenewalDelay{100, 0}, RenewalDelay{50, 0}}, RenewalDelay{50, 0}},
      {{RenewalDelay{50, 0}, std::nullopt, RenewalDelay{100, 0}}, RenewalDelay{50, 0}},
      // Seconds first, then nanoseconds.
      {{RenewalDelay{50, 9}, RenewalDelay{50, 3}, RenewalDelay{51, 0}}, RenewalDelay{50, 3}},
  };
  for (const auto& c : cases) {
    // Starts empty, so a pass whose apps give no delay ends without one; a missing delay is
    // skipped and does not count as zero.
    std::optional<RenewalDelay> pass;
    for (const auto& d : c.apps) fold_renewal_delay(pass, d);
    EXPECT_EQ(pass, c.pass);
  }
}

// The endpoints are chosen to mislead a loose lookup: "web" exists twice, public on 443 and
// internal on 80, and "admin" is internal only.
class PoolLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ResolverState state;
    state.project = "p";
    state.revision = 1;
    state.suffix = "internal.example";
    ResolverPool pool;
    pool.pool = "edge";
    pool.endpoints = {
        ResolverEndpoint{.name = "web", .protocol = "tcp", .port = 443,
                         .declared_protocol = "https", .expose = "public",
                         .service_name = std::nullopt, .app = "web"},
        ResolverEndpoint{.name = "admin", .protocol = "tcp", .port = 8443,
                         .declared_protocol = "https", .expose = "internal",
                         .service_name = std::nullopt, .app = "web"},
        ResolverEndpoint{.name = "web", .protocol = "tcp", .port = 80,
                         .declared_protocol = "http", .expose = "internal",
                         .service_name = std::nullopt, .app = "other"},
    };
    state.pools.push_back(pool);
    // A refused state would leave the store without endpoints, and the checks for empty results
    // would then pass for the wrong reason.
    ASSERT_EQ(store_.apply(state), ResolverStore::Applied::yes);
  }

  // Both entries differ only in the address, so one public endpoint must give the IPv4 and the
  // IPv6 address, in the order pushed.
  void push_addresses() {
    PoolAddresses value;
    value.revision = 1;
    value.entries = {
        PoolAddress{"edge", "02:00:00:00:00:01", "", boost::asio::ip::make_address("10.0.0.7")},
        PoolAddress{"edge", "02:00:00:00:00:01", "", boost::asio::ip::make_address("fd00::7")},
    };
    ASSERT_TRUE(watch_->publish(value));
  }

  ResolverStore store_;
  std::shared_ptr<PoolAddressWatch> watch_ = PoolAddressWatch::channel();
};

TEST_F(PoolLookup, OnlyAPublicEndpointOfTheNodesPoolGivesTheAddresses) {
  // Made before any address is pushed and used again afterwards, which shows that the lookup reads
  // the watch on each call and keeps no early copy.
  auto lookup = pool_service_endpoints_lookup("edge", store_, watch_);
  EXPECT_TRUE(lookup("web").empty()) << "no addresses pushed yet";
  push_addresses();
  EXPECT_EQ(lookup("web"), (std::vector<std::string>{"10.0.0.7", "fd00::7"}));
  EXPECT_TRUE(lookup("admin").empty());
  EXPECT_TRUE(lookup("Web").empty());
  EXPECT_TRUE(lookup("missing").empty());
  EXPECT_TRUE(pool_service_endpoints_lookup("other-pool", store_, watch_)("web").empty());
  EXPECT_TRUE(pool_service_endpoints_lookup("edge", ResolverStore(), watch_)("web").empty());
}

}  // namespace
}  // namespace qel::agent
