/*
 * Runs the DNS listener on a local port with the resolver behind it and queries it with the `dig`
 * program, so that answers are checked as a real client sees them. The fixture applies a state to
 * the store, builds the resolver from the store, an empty set of upstreams and a small in-process
 * organisation lookup, and then starts the listener. Each test passes a question to dig() and
 * matches patterns against its printed output. Names in the node's own project are answered from
 * the pushed state, those of other projects through the lookup, and the rest are refused for want
 * of an upstream.
 */
#include "agent/resolver/dns_listener.h"
#include "agent/resolver/resolver.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/child_process.h"
#include "tests/support/io_loop.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

ResolverState pushed_state() {
  ResolverState s;
  s.project = "web";
  s.suffix = "corp.internal";
  s.org_code = "acme";
  s.public_base_domain = "example.com";
  s.serve_public_zone = true;
  // Comes back as the serial of the zone's SOA record, which the NXDOMAIN case checks.
  s.revision = 42;
  ResolverPool api;
  api.pool = "api";
  ResolverEndpoint http;
  http.name = "http";
  http.protocol = "tcp";
  http.port = 8080;
  api.endpoints = {http};
  // One IPv4 and one IPv6 member, both online and healthy for "http": an A question yields the
  // first, an AAAA question the second, and an SRV question both.
  api.members = {{1, "10.0.0.1", {"http"}, true}, {2, "fd00::2", {"http"}, true}};
  s.pools = {api};
  return s;
}

// The listener with the resolver behind it, fed by a pushed state; the organisation's other
// projects come from a call interface that knows the project "shop" with its service "cart".
class ResolverListener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the queries: with no state pushed, names in the zone would be forwarded
    // too, and refused here.
    ASSERT_EQ(store.apply(pushed_state()), ResolverStore::Applied::yes);
    auto org = std::make_shared<OrgNames>(
        [](std::string project, std::string name) -> asio::awaitable<OrgStateResult> {
          if (project != "shop" || name != "cart") co_return std::unexpected(OrgLookupError::NotFound);
          ResolverState s;
          s.project = "shop";
          s.revision = 7;
          ResolverPool cart;
          cart.pool = "cart";
          cart.members = {{1, "10.5.0.1", {}, true}};
          s.pools = {cart};
          co_return s;
        });
    auto resolver = std::make_shared<Resolver>(store, Upstreams(), org);
    // Port 0 lets the system choose a free port; the returned endpoint carries the real one, which
    // dig() needs.
    bound = start_dns_listener(loop.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                               resolver, token.child());
    ASSERT_TRUE(bound.has_value());
  }
  // Cancels the parent of the token the listener was given, before the fixture's members are
  // destroyed.
  void TearDown() override { token.cancel(); }

  std::string dig(std::vector<std::string> args) {
    // `+noall` clears the printed sections and the options after it switch some on again, so it
    // has to stay ahead of them. One try of three seconds keeps a missing answer from holding up
    // the run for long.
    std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(bound->port()), "+tries=1",
                                  "+time=3", "+noall", "+comments", "+answer", "+authority", "+additional",
                                  "+nocookie"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_process(argv);
    // dig exits with 0 when it receives a reply, even NXDOMAIN or REFUSED, so a failure here means
    // that the exchange itself did not work.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Declared first and so destroyed last, after the store and the token.
  test::IoLoop loop;
  ResolverStore store;
  rt::CancellationToken token;
  std::optional<udp::endpoint> bound;
};

bool has(const std::string& out, const std::string& pattern) {
  // Owner names come back in the client's letter case.
  return std::regex_search(out, std::regex(pattern, std::regex::icase));
}

TEST_F(ResolverListener, DigGetsTheZoneAnswersOverUdpAndTcp) {
  // The semicolon in "flags: qr aa rd;" proves that no `ra` follows. Addresses of a service have
  // TTL 5, while SRV extras and SOA records have 1. The SOA for "x.shop" has serial 0 and not the
  // 7 of the shop state, because a NotFound result brings no state to take a revision from.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> want;  // patterns, each must appear
  } cases[] = {
      {{"api.web.corp.internal", "A"},
       {"status: NOERROR", "flags: qr aa rd;", R"(api\.web\.corp\.internal\.\s+5\s+IN\s+A\s+10\.0\.0\.1)"}},
      {{"API.Web.corp.internal", "AAAA"}, {R"(api\.web\.corp\.internal\.\s+5\s+IN\s+AAAA\s+fd00::2)"}},
      {{"_http._tcp.api.web.corp.internal", "SRV"},
       {R"(IN\s+SRV\s+0 1 8080 api-1\.web\.corp\.internal\.)", R"(IN\s+SRV\s+10 1 8080 api-2\.web\.corp\.internal\.)",
        R"(api-2\.web\.corp\.internal\.\s+1\s+IN\s+AAAA\s+fd00::2)"}},
      {{"nope.web.corp.internal", "A"},
       {"status: NXDOMAIN", R"(web\.corp\.internal\.\s+1\s+IN\s+SOA\s+ns\.web\.corp\.internal\. hostmaster\.web\.corp\.internal\. 42 1 1 1 1)"}},
      {{"cart.shop.corp.internal", "A"}, {"status: NOERROR", R"(IN\s+A\s+10\.5\.0\.1)"}},
      {{"x.shop.corp.internal", "A"}, {"status: NXDOMAIN", R"(shop\.corp\.internal\.\s+1\s+IN\s+SOA\s+\S+ \S+ 0 1 1 1 1)"}},
      {{"web.corp.internal", "AXFR"}, {"Transfer failed|REFUSED"}},
  };
  // The full table runs over both transports, which have to give the same answers.
  for (const char* transport : {"+notcp", "+tcp"}) {
    for (const auto& c : cases) {
      auto args = c.args;
      args.push_back(transport);
      SCOPED_TRACE(args.front() + " " + args[1] + " " + transport);
      auto out = dig(args);
      for (const auto& p : c.want) EXPECT_TRUE(has(out, p)) << "missing " << p << " in\n" << out;
    }
  }
}

TEST_F(ResolverListener, ForwardsNamesOutsideTheZones) {
  // No upstreams: forwarding refuses, and RA stays clear.
  auto out = dig({"example.org", "A"});
  EXPECT_TRUE(has(out, "status: REFUSED")) << out;
  EXPECT_TRUE(has(out, "flags: qr aa rd;")) << out;
  // The bare suffix belongs to no project's zone, so it is forwarded like an outside name.
  auto suffix = dig({"corp.internal", "A"});
  EXPECT_TRUE(has(suffix, "status: REFUSED")) << suffix;
}

}  // namespace
}  // namespace qel::agent
