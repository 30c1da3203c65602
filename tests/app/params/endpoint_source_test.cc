/*
 * Checks how an endpoint's facts and zone settings become the name, port or URL behind an x-source
 * param. One table drives resolve_endpoint_source from the choice of endpoint to either the value
 * or the exact refusal text. The other computes a host with endpoint_host_name and hands that
 * result to endpoint_url, so a wrong host breaks the URL check as well. Both tables build their
 * facts through fact() and share kZones.
 */
#include "app/params/endpoint_source.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::app {
namespace {

using K = EndpointSourceKind;

// Every part is set, so both forms of host can be built: label.project_code.suffix gives
// shop.p1.z, and label.org_code.public_base_domain gives shop.acme.apps.example.
const EndpointZones kZones{.org_code = "acme",
                           .suffix = "z",
                           .public_base_domain = "apps.example",
                           .project_code = "p1",
                           .pool = "db"};

EndpointFact fact(std::string name, std::string protocol, std::uint16_t port,
                  std::optional<std::string> app = std::nullopt, std::string expose = "") {
  // Designated initializers must follow the declaration order of the struct, which is why port
  // comes last here though it is the third parameter.
  return {.name = std::move(name),
          .declared_protocol = std::move(protocol),
          .expose = std::move(expose),
          .app = std::move(app),
          .port = port};
}

TEST(EndpointSource, ValuesAndRefusalsByKindAndChoice) {
  const std::vector<EndpointFact> one = {fact("web", "https", 443, "shop")};
  // Neither fact names an app, so the pool becomes the label: db.p1.z, even though the call below
  // passes "shop". In these cases that argument shows up only in the refusal texts.
  const std::vector<EndpointFact> two = {fact("web", "http", 8080), fact("admin", "tcp", 5432)};
  // The empty protocol marks a fact without exposure data. The port is there, yet the URL is
  // refused.
  const std::vector<EndpointFact> bare = {fact("web", "", 80)};
  const struct {
    const char* name;
    K kind;
    std::vector<EndpointFact> facts;
    // nullopt asks for the sole endpoint, which works only if exactly one is declared. A name is
    // compared with case, so "Web" does not find web.
    std::optional<std::string_view> endpoint;
    std::string expected;  // value, or the error text
    bool ok;
  } cases[] = {
      {"sole endpoint, name", K::Name, one, std::nullopt, "shop.p1.z", true},
      {"sole endpoint, port", K::Port, one, std::nullopt, "443", true},
      {"https on 443 drops the port", K::Url, one, std::nullopt, "https://shop.p1.z", true},
      {"http on 8080 keeps it", K::Url, two, "web", "http://db.p1.z:8080", true},
      {"tcp keeps it", K::Url, two, "admin", "tcp://db.p1.z:5432", true},
      {"named endpoint, port", K::Port, two, "admin", "5432", true},
      {"two endpoints, no choice", K::Name, two, std::nullopt,
       "x-source param addr (endpoint.name): app shop declares 2 endpoints (web, admin), so "
       "the sole-endpoint default does not apply; set params.endpoint to the one this param "
       "means",
       false},
      {"unknown endpoint", K::Port, two, "Web",
       "x-source param addr (endpoint.port): app shop declares no endpoint Web; set "
       "params.endpoint to one of: web, admin",
       false},
      {"no endpoints, none named", K::Url, {}, std::nullopt,
       "x-source param addr (endpoint.url): app shop declares no endpoints, so there is none "
       "to source; declare an endpoint in the app package or drop this param",
       false},
      {"no endpoints, one named", K::Name, {}, "web",
       "x-source param addr (endpoint.name): app shop declares no endpoints, so web cannot be "
       "sourced; declare the endpoint in the app package or drop this param",
       false},
      {"no exposure facts", K::Url, bare, std::nullopt,
       "x-source param addr (endpoint.url): endpoint web arrived without endpoint exposure "
       "facts, so this node cannot name it; the server is older than this agent \xE2\x80\x94 "
       "upgrade the server",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = resolve_endpoint_source("addr", c.kind, c.facts, "shop", c.endpoint, kZones);
    if (c.ok) {
      // The check must come before the dereference below. A failed ASSERT leaves the whole test,
      // so later cases do not run.
      ASSERT_TRUE(value.has_value()) << value.error().message();
      EXPECT_EQ(*value, c.expected);
    } else {
      ASSERT_FALSE(value.has_value()) << *value;
      EXPECT_EQ(value.error().message(), c.expected);
      // All refusals share this kind; only the text tells them apart.
      EXPECT_EQ(value.error().kind(), AppErrorKind::InvalidInput);
    }
  }
}

TEST(EndpointSource, HostNamesAndUrls) {
  // Each of these two zones lacks one part of the public form, so a public endpoint falls back to
  // its internal name, shop.p1.z or db.p1.z.
  const EndpointZones no_org{.suffix = "z", .public_base_domain = "apps.example",
                             .project_code = "p1", .pool = "db"};
  const EndpointZones no_base{.org_code = "acme", .suffix = "z", .project_code = "p1",
                              .pool = "db"};
  const struct {
    const char* name;
    EndpointFact fact;
    EndpointZones zones;
    std::string host;
    std::string url;
  } cases[] = {
      {"internal, the app as label", fact("web", "http", 80, "shop"), kZones, "shop.p1.z",
       "http://shop.p1.z"},
      {"no app: the pool as label", fact("web", "http", 81), kZones, "db.p1.z",
       "http://db.p1.z:81"},
      {"public", fact("web", "https", 443, "shop", "public"), kZones, "shop.acme.apps.example",
       "https://shop.acme.apps.example"},
      {"public without org code", fact("web", "https", 8443, "shop", "public"), no_org,
       "shop.p1.z", "https://shop.p1.z:8443"},
      {"public without base domain", fact("web", "http", 80, std::nullopt, "public"), no_base,
       "db.p1.z", "http://db.p1.z"},
      {"expose compared exactly", fact("web", "http", 80, "shop", "Public"), kZones,
       "shop.p1.z", "http://shop.p1.z"},
      {"https on 80 keeps the port", fact("web", "https", 80, "shop"), kZones, "shop.p1.z",
       "https://shop.p1.z:80"},
      {"http on 443 keeps the port", fact("web", "http", 443, "shop"), kZones, "shop.p1.z",
       "http://shop.p1.z:443"},
      {"scheme unchanged", fact("web", "HTTP", 80, "shop"), kZones, "shop.p1.z",
       "HTTP://shop.p1.z:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto host = endpoint_host_name(c.fact, c.zones);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(endpoint_url(c.fact, host), c.url);
  }
}

}  // namespace
}  // namespace qel::app
