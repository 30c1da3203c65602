/*
 * Checks DNS name handling at its limits: splitting a name at its zone, parsing zone texts,
 * joining one label to a zone, building SOA data and screening zones for host names. Most cases
 * sit just inside or just outside a rule, such as the 63-byte label or the 255-byte wire name. The
 * tests share no state, only the helper that turns literals into names.
 */
#include "dns/name.h"

#include <gtest/gtest.h>

#include "dns/record.h"

namespace qel::dns {
namespace {

// The result is dereferenced unchecked, so pass only text that parses; rejected texts go straight
// to the function under test.
DnsName name(std::string_view text) { return *DnsName::from_text(text); }

TEST(ZoneOfName, GivesTheLabelsBelowTheZone) {
  const struct {
    std::string_view name, zone;
    // An empty list means the name is the zone itself; nullopt means it lies outside. Labels run
    // leftmost first and keep their case, though matching ignores it.
    std::optional<std::vector<std::string>> below;
  } cases[] = {
      {"proj.corp.internal", "proj.corp.internal", std::vector<std::string>{}},
      {"Web.PROJ.corp.internal.", "proj.corp.internal", std::vector<std::string>{"Web"}},
      {"a.b.proj.corp.internal", "proj.corp.internal", std::vector<std::string>{"a", "b"}},
      {"other.corp.internal", "proj.corp.internal", std::nullopt},
      {"xproj.corp.internal", "proj.corp.internal", std::nullopt},
      {"corp.internal", "proj.corp.internal", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zone_of_name(name(c.name), name(c.zone)), c.below);
  }
}

TEST(DnsName, RejectsInvalidTexts) {
  for (std::string_view bad : {"a..b", ".a", "a.b.."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_zone_name(bad).has_value());
  }
  EXPECT_FALSE(parse_zone_name(std::string(64, 'a') + ".example").has_value());
  std::string long_name;
  // Each label is legal alone, but five take 5 * 61 + 1 = 306 bytes in wire form, over 255.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  EXPECT_FALSE(parse_zone_name(long_name).has_value());
  EXPECT_TRUE(parse_zone_name("example.").has_value());
}

TEST(LabelUnderZone, JoinsOrFails) {
  EXPECT_EQ(label_under_zone("web", name("p.example"))->to_text(), "web.p.example.");
  EXPECT_FALSE(label_under_zone("", name("p.example")).has_value());
  // A dot inside the argument would make two labels, so it is refused, not split.
  EXPECT_FALSE(label_under_zone("a.b", name("p.example")).has_value());
  EXPECT_FALSE(label_under_zone(std::string(64, 'x'), name("p.example")).has_value());
}

TEST(Soa, FallsBackToTheZoneWhenTheJoinedNameIsTooLong) {
  auto zone = name("p.example");
  auto soa = soa_rdata(zone, 7, 60);
  EXPECT_EQ(soa.mname.to_text(), "ns.p.example.");
  EXPECT_EQ(soa.rname.to_text(), "hostmaster.p.example.");
  EXPECT_EQ(soa.serial, 7u);
  EXPECT_EQ(soa.minimum, 60u);
  auto rec = soa_record(zone, soa);
  EXPECT_EQ(rec.ttl, 60u);
  EXPECT_EQ(rec.type, rrtype::kSoa);

  // 4 labels of 61 bytes: 249 bytes in wire form; "ns." still fits (252), "hostmaster." not.
  std::string text;
  for (int i = 0; i < 4; ++i) text += std::string(61, 'z') + ".";
  auto long_zone = name(text);
  auto long_soa = soa_rdata(long_zone, 1, 1);
  // "hostmaster" adds 11 bytes: 249 + 11 = 260, so rname becomes the zone itself.
  EXPECT_EQ(long_soa.rname, long_zone);
  EXPECT_EQ(long_soa.mname.labels().front(), "ns");
}

TEST(CheckHostZone, AcceptsOnlyHostNameZones) {
  const struct {
    // The last two rows straddle the length limit: 3 * 64 + 61 = 253 characters pass, 254 fail.
    std::string text;
    bool ok;
  } cases[] = {
      {"proj.corp.internal", true},
      {"proj.corp.internal.", true},
      {"a_b.x-1.example", true},
      {"", false},
      {"proj..internal", false},
      {"-proj.internal", false},
      {"proj .internal", false},
      {"proj\n.internal", false},
      {"proj;rm.internal", false},
      {"proj/x.internal", false},
      {std::string(64, 'a') + ".internal", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_host_zone(c.text).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace qel::dns
