/*
 * Checks how a DNS question is decided from a snapshot and how the decision becomes an answer.
 * route_name() yields one of three outcomes: a Planned answer, a Forward, or an OrgRoute whose
 * answer needs a lookup and is then completed by plan_org(). A plan can be built as records with
 * answer_planned() or written into a buffer with write_planned(), and one test holds the two
 * against each other. The helpers turn outcomes into short texts, so that the tables can state a
 * whole answer in one string. Service answers advance a Rotation counter, so its starting value
 * decides which member comes first.
 */
#include "agent/resolver/zone_answer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "dns/message.h"
#include "dns/record.h"
#include "dns/query.h"
#include "dns/response_writer.h"
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qel::agent {
namespace {

namespace rrtype = dns::rrtype;
// A type the zone has no records for; asking for it at a known service must give an empty NOERROR,
// not NXDOMAIN.
constexpr std::uint16_t kMx = 15;

// `online` comes before `healthy` here, the reverse of the struct's order, so that the list can be
// left out.
ResolverMember member(std::uint64_t slot, std::string address, bool online,
                      std::vector<std::string> healthy = {}) {
  return ResolverMember{slot, std::move(address), std::move(healthy), online};
}

ResolverPool pool(std::string name, std::vector<std::string> services, std::vector<ResolverMember> members,
                  std::vector<ResolverEndpoint> endpoints = {}, bool primary = false) {
  return ResolverPool{std::move(name), std::move(services), std::move(endpoints), std::move(members), primary};
}

// The port is 32 bits wide, as in the pushed state; from_state() makes the narrower one.
ResolverEndpoint endpoint(std::string name, std::string protocol, std::uint32_t port) {
  ResolverEndpoint e;
  e.name = std::move(name);
  e.protocol = std::move(protocol);
  e.port = port;
  return e;
}

// The node's own project "Web" (pushed with a capital) in corp.internal, with the public zone
// acme.example.com.
ResolverSnapshot own_snapshot() {
  ResolverState s;
  s.project = "Web";
  s.suffix = "corp.internal";
  s.org_code = "acme";
  s.public_base_domain = "example.com";
  s.serve_public_zone = true;
  // 0x100000007 is 2^32 + 7, so the SOA serial seen in the cases is 7.
  s.revision = 0x100000007;  // serial: the low 32 bits
  // Each pool sets up a rule. "api" has a member that is offline yet healthy, a protocol in
  // capitals (which still matches `_tcp`) and an endpoint name in capitals (which `_caps` does not
  // match). "db" is a primary pool whose member 1 is offline, and "v6" holds an address that
  // cannot be parsed and is left out. "svc-10" is both a pool name and the form of slot 10 of
  // "svc".
  s.pools = {
      pool("api", {"rest"},
           {member(1, "10.0.0.1", true, {"http"}), member(2, "10.0.0.2", true, {"http", "grpc"}),
            member(3, "10.0.0.3", false, {"http"})},
           {endpoint("http", "tcp", 8080), endpoint("grpc", "TCP", 9090), endpoint("Caps", "tcp", 1)}),
      pool("db", {}, {member(1, "10.0.1.1", false), member(2, "10.0.1.2", true)}, {}, true),
      pool("v6", {}, {member(1, "fd00::1", true), member(2, "not-an-address", true)}),
      pool("svc-10", {}, {member(1, "10.0.3.1", true)}),
      pool("svc", {}, {member(10, "10.0.4.10", true)}),
  };
  return ResolverSnapshot::from_state(std::move(s));
}

std::string rdata_text(const dns::DnsRecord& r) {
  // Goes through unsigned char because a plain char may be signed: a byte such as 0xC0 would
  // otherwise widen to a huge number and spoil the shifts below.
  auto bytes = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(r.rdata[i])); };
  // DNS numbers are big-endian: the bytes 0x1F 0x90 give 31 * 256 + 144 = 8080.
  auto u16 = [&](std::size_t i) { return (bytes(i) << 8) | bytes(i + 1); };
  switch (r.type) {
    case rrtype::kA:
    case rrtype::kAaaa: {
      // The length decides the family, not the type. Anything other than four bytes is taken for
      // an IPv6 address and must be 16 bytes long to fit the array.
      if (r.rdata.size() == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
        return "A " + boost::asio::ip::address_v4(b).to_string();
      }
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
      return "AAAA " + boost::asio::ip::address_v6(b).to_string();
    }
    case rrtype::kSrv:
      // Priority, weight and port take two bytes each, so the target name starts at byte 6.
      return fmt::format("SRV {} {} {} {}", u16(0), u16(2), u16(4),
                         dns::DnsName::from_wire(r.rdata.substr(6))->to_text());
    case rrtype::kSoa: {
      // The two names in front vary in length, so the serial is found from the end: five fields of
      // four bytes make 20.
      auto at = r.rdata.size() - 20;  // SERIAL, then the four timers
      return fmt::format("SOA {}", (u16(at) << 16) | u16(at + 2));
    }
    default:
      return fmt::format("type{}", r.type);
  }
}

// Each record reads "owner ttl data" and records are joined with "; ", in the order of the
// section. The expected texts therefore check the order of records as well.
std::string records_text(const std::vector<dns::DnsRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(fmt::format("{} {} {}", r.owner.to_text(), r.ttl, rdata_text(r)));
  return fmt::format("{}", fmt::join(out, "; "));
}

// Sections that are empty are left out, and a missing authoritative flag is spelled out as
// "not-aa". An expected text without that mark therefore also states that the flag is set, even
// for a bare "REFUSED".
std::string answer_text(const dns::DnsAnswer& a) {
  // Indexed by the numeric response code, so it covers the codes 0 to 5 and no higher ones.
  static const char* kCodes[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  std::string out = kCodes[static_cast<int>(a.rcode)];
  if (!a.authoritative) out += " not-aa";
  if (!a.answers.empty()) out += " ans[" + records_text(a.answers) + "]";
  if (!a.additionals.empty()) out += " add[" + records_text(a.additionals) + "]";
  if (!a.authority.empty()) out += " auth[" + records_text(a.authority) + "]";
  return out;
}

// A question the resolver routes to the server, as route_name decided it: the project and
// key asked for, the zone, the name's labels below it and the zone's SOA with serial 0.
struct OrgQuestion {
  // Empty for a name in the public zone, which shows as "ask /shop" in the expected texts.
  std::string project;
  // The service to look up, which can differ from the label asked for: "api-2" is looked up as
  // "api", while `labels` keeps "api-2".
  std::string key;
  dns::DnsName zone;
  std::vector<std::string> labels;
  dns::DnsRecord soa;
};

using Route = std::variant<dns::DnsAnswer, Forward, OrgQuestion>;

// What the resolver makes of a question: route_name's decision, with a planned answer built
// as records (the answer of a question that waited).
Route route_question(const ResolverSnapshot* snap, const dns::DnsName& name, std::uint16_t type,
                     Rotation& rotation) {
  const auto wire = wire_name_of(name);
  auto route = route_name(snap, wire, type, rotation);
  if (std::holds_alternative<Forward>(route)) return Forward{};
  if (auto* planned = std::get_if<Planned>(&route)) return answer_planned(*planned, wire);
  const auto& org = std::get<OrgRoute>(route);
  // For _http._tcp.api.other.corp.internal the name has six labels and the zone three, so the
  // first three lie below it.
  const std::size_t below = wire.label_count() - org.zone_labels;
  std::vector<std::string> labels;
  std::string zone_text;
  for (std::size_t i = 0; i < wire.label_count(); ++i) {
    if (i < below) {
      labels.emplace_back(wire.label(i));
    } else {
      zone_text += std::string(wire.label(i)) + ".";
    }
  }
  auto zone = *dns::DnsName::from_text(zone_text);
  // Serial 0, because no state of that project has been fetched when the question is routed.
  auto soa = dns::soa_record(zone, dns::soa_rdata(zone, 0, 1));
  return OrgQuestion{std::string(org.project), std::string(org.key), std::move(zone),
                     std::move(labels), std::move(soa)};
}

// The answer once the organisation-name lookup answered a question routed to the server.
dns::DnsAnswer answer_org_question(const ResolverSnapshot* snap, const dns::DnsName& name,
                                   const OrgLookupResult& result, std::uint16_t type,
                                   Rotation& rotation) {
  const auto wire = wire_name_of(name);
  // Routes the question again, since an OrgQuestion keeps only texts and records for comparison
  // while plan_org() needs the OrgRoute itself.
  auto route = route_name(snap, wire, type, rotation);
  const auto* org = std::get_if<OrgRoute>(&route);
  if (org == nullptr) {
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty answer goes back.
    ADD_FAILURE() << "not routed to the server";
    return {};
  }
  // Joins both halves: the route says what was asked, and the result says what the lookup found or
  // why it failed.
  return answer_planned(plan_org(*org, result, type, rotation), wire);
}

// Gives the three outcomes distinct beginnings: "forward", "ask project/key ..." or a response
// code.
std::string route_text(const Route& r) {
  if (std::holds_alternative<Forward>(r)) return "forward";
  if (const auto* q = std::get_if<OrgQuestion>(&r))
    return fmt::format("ask {}/{} in {} below [{}] {}", q->project, q->key, q->zone.to_text(),
                       fmt::join(q->labels, ","), records_text({q->soa}));
  return answer_text(std::get<dns::DnsAnswer>(r));
}

// Each call starts a fresh counter at 0, so service answers begin with the first online member and
// the expected texts do not depend on earlier cases. The name has to be valid, as it is
// dereferenced unchecked.
std::string route(const ResolverSnapshot* snap, std::string_view name, std::uint16_t type) {
  Rotation rotation{0};
  return route_text(route_question(snap, *dns::DnsName::from_text(name), type, rotation));
}

struct RouteCase {
  std::string name;
  std::uint16_t type;
  std::string want;
};

// Questions about own_snapshot() and their answers.
std::vector<RouteCase> own_snapshot_cases() {
  // Goes into the authority section of negative answers, both when the name does not exist and
  // when it exists without a record of the type asked for.
  const std::string soa = "auth[web.corp.internal. 1 SOA 7]";
  return {
      // The apex, its letter case taken from the push.
      {"web.corp.internal", rrtype::kSoa, "NOERROR ans[web.corp.internal. 1 SOA 7]"},
      {"web.corp.internal", rrtype::kAny, "NOERROR ans[web.corp.internal. 1 SOA 7]"},
      {"web.corp.internal", rrtype::kA, "NOERROR " + soa},
      {"web.corp.internal", rrtype::kNs, "NOERROR " + soa},
      // [service]: online members only, by pool name or service name.
      {"api.web.corp.internal", rrtype::kA,
       "NOERROR ans[api.web.corp.internal. 5 A 10.0.0.1; api.web.corp.internal. 5 A 10.0.0.2]"},
      {"rest.web.corp.internal", rrtype::kA,
       "NOERROR ans[rest.web.corp.internal. 5 A 10.0.0.1; rest.web.corp.internal. 5 A 10.0.0.2]"},
      {"api.web.corp.internal", kMx, "NOERROR " + soa},
      {"db.web.corp.internal", rrtype::kA, "NOERROR " + soa},  // primary offline
      {"v6.web.corp.internal", rrtype::kA, "NOERROR " + soa},
      {"v6.web.corp.internal", rrtype::kAaaa, "NOERROR ans[v6.web.corp.internal. 5 AAAA fd00::1]"},
      {"v6.web.corp.internal", rrtype::kAny, "NOERROR ans[v6.web.corp.internal. 5 AAAA fd00::1]"},
      {"svc-10.web.corp.internal", rrtype::kA, "NOERROR ans[svc-10.web.corp.internal. 5 A 10.0.3.1]"},
      // [service]-[slot].
      {"api-2.web.corp.internal", rrtype::kA, "NOERROR ans[api-2.web.corp.internal. 1 A 10.0.0.2]"},
      {"api-3.web.corp.internal", rrtype::kA, "NOERROR " + soa},  // offline
      {"api-9.web.corp.internal", rrtype::kA, "NXDOMAIN " + soa},
      {"db-1.web.corp.internal", rrtype::kA, "NOERROR " + soa},
      {"nope.web.corp.internal", rrtype::kA, "NXDOMAIN " + soa},
      {"nope-1.web.corp.internal", rrtype::kA, "NXDOMAIN " + soa},
      {"-1.web.corp.internal", rrtype::kA, "NXDOMAIN " + soa},
      // SRV: healthy members, online or not; priority 0 for slot 1.
      {"_http._tcp.api.web.corp.internal", rrtype::kSrv,
       "NOERROR ans[_http._tcp.api.web.corp.internal. 1 SRV 0 1 8080 api-1.web.corp.internal.; "
       "_http._tcp.api.web.corp.internal. 1 SRV 10 1 8080 api-2.web.corp.internal.; "
       "_http._tcp.api.web.corp.internal. 1 SRV 10 1 8080 api-3.web.corp.internal.] "
       "add[api-1.web.corp.internal. 1 A 10.0.0.1; api-2.web.corp.internal. 1 A 10.0.0.2; "
       "api-3.web.corp.internal. 1 A 10.0.0.3]"},
      {"_grpc._tcp.rest.web.corp.internal", rrtype::kAny,
       "NOERROR ans[_grpc._tcp.rest.web.corp.internal. 1 SRV 10 1 9090 rest-2.web.corp.internal.] "
       "add[rest-2.web.corp.internal. 1 A 10.0.0.2]"},
      {"_http._tcp.api.web.corp.internal", rrtype::kA, "NOERROR " + soa},
      {"_caps._tcp.api.web.corp.internal", rrtype::kSrv, "NXDOMAIN " + soa},
      {"_http._udp.api.web.corp.internal", rrtype::kSrv, "NXDOMAIN " + soa},
      {"_http.tcp.api.web.corp.internal", rrtype::kSrv, "NXDOMAIN " + soa},
      {"_http._tcp.nope.web.corp.internal", rrtype::kSrv, "NXDOMAIN " + soa},
      {"_x._tcp.db.web.corp.internal", rrtype::kSrv, "NXDOMAIN " + soa},
      {"a.api.web.corp.internal", rrtype::kA, "NXDOMAIN " + soa},
      // Zone transfers, the bare suffix, names elsewhere.
      {"web.corp.internal", rrtype::kAxfr, "REFUSED"},
      {"anything.example", rrtype::kIxfr, "REFUSED"},
      {"corp.internal", rrtype::kA, "forward"},
      {"example.org", rrtype::kA, "forward"},
      {"example.com", rrtype::kA, "forward"},
      // Other projects: the apex without asking, names the server must give.
      {"other.corp.internal", rrtype::kA, "NOERROR auth[other.corp.internal. 1 SOA 0]"},
      {"api.other.corp.internal", rrtype::kA, "ask other/api in other.corp.internal. below [api] "
                                               "other.corp.internal. 1 SOA 0"},
      {"api-2.other.corp.internal", rrtype::kA, "ask other/api in other.corp.internal. below [api-2] "
                                                 "other.corp.internal. 1 SOA 0"},
      {"_http._tcp.api.other.corp.internal", rrtype::kSrv,
       "ask other/api in other.corp.internal. below [_http,_tcp,api] other.corp.internal. 1 SOA 0"},
      {"a.b.other.corp.internal", rrtype::kA, "NXDOMAIN auth[other.corp.internal. 1 SOA 0]"},
      {"x.y.z.other.corp.internal", rrtype::kA, "NXDOMAIN auth[other.corp.internal. 1 SOA 0]"},
      // The public zone.
      {"acme.example.com", rrtype::kA, "NOERROR auth[acme.example.com. 1 SOA 0]"},
      {"shop.acme.example.com", rrtype::kA,
       "ask /shop in acme.example.com. below [shop] acme.example.com. 1 SOA 0"},
      {"a.shop.acme.example.com", rrtype::kA, "NXDOMAIN auth[acme.example.com. 1 SOA 0]"},
  };
}

TEST(RouteQuestion, AnswersTheOwnZoneAndRoutesTheRest) {
  auto snap = own_snapshot();
  for (const auto& c : own_snapshot_cases()) {
    SCOPED_TRACE(fmt::format("{} type {}", c.name, c.type));
    EXPECT_EQ(route(&snap, c.name, c.type), c.want);
  }
}

// The answer written straight into a response (as the listener answers at once) holds what the
// answer built as records holds, for every question the names alone decide.
TEST(RouteQuestion, WrittenAnswersHoldTheBuiltRecords) {
  auto snap = own_snapshot();
  for (const auto& c : own_snapshot_cases()) {
    SCOPED_TRACE(fmt::format("{} type {}", c.name, c.type));
    auto wire = *dns::encode_query(0x4242, *dns::DnsName::from_text(c.name), c.type, 4096);
    dns::Query query;
    ASSERT_TRUE(dns::read_query(wire, query));
    // Two counters with the same start, because routing a service question advances the one it is
    // given. With a shared counter the two answers would begin at different members. A start of 5
    // with the two online members of "api" begins at the second one, as 5 mod 2 is 1.
    Rotation built_rotation{5};
    Rotation written_rotation{5};
    auto route = route_name(&snap, query.name, c.type, written_rotation);
    auto* planned = std::get_if<Planned>(&route);
    // Only planned answers can be written directly; the other outcomes have no records yet.
    if (planned == nullptr) continue;  // forwarded or asked of the server
    std::vector<std::uint8_t> buf(4096);
    dns::ResponseWriter writer(query, buf);
    write_planned(*planned, query.name, writer);
    // finish() gives the length of the message, and the unused rest of the buffer must go before
    // decoding.
    buf.resize(writer.finish());
    auto written = dns::decode_message(buf);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    auto built = std::get<dns::DnsAnswer>(route_question(&snap, *dns::DnsName::from_text(c.name), c.type,
                                                         built_rotation));
    EXPECT_EQ(written->rcode, built.rcode);
    // Byte 2 of a DNS header holds the flags after the two bytes of the ID; 0x04 in it is the
    // authoritative bit.
    EXPECT_EQ((buf[2] & 0x04) != 0, built.authoritative);
    // Makes sure that the 4096 bytes held the whole answer; a truncated one could not match the
    // built records.
    EXPECT_FALSE(written->tc);
    EXPECT_EQ(records_text(written->answers), records_text(built.answers));
    EXPECT_EQ(records_text(written->authority), records_text(built.authority));
    EXPECT_EQ(records_text(written->additionals), records_text(built.additionals));
  }
}

// A pool of any size costs an answer only what fits: the first members from the rotation's
// start, the response marked truncated.
TEST(RouteQuestion, AHugePoolAnswersWhatFits) {
  ResolverState s;
  s.project = "web";
  s.suffix = "corp.internal";
  ResolverPool big;
  big.pool = "api";
  big.endpoints = {endpoint("http", "tcp", 8080)};
  for (std::uint64_t slot = 1; slot <= 100000; ++slot) {
    // The slot number is spread over the last three address bytes, so each member has its own
    // address and an answer can be traced back to its slot. Even slots are online, which makes
    // 50,000 of them, and all are healthy for "http".
    big.members.push_back(member(slot, fmt::format("10.{}.{}.{}", slot >> 16, (slot >> 8) & 0xff, slot & 0xff),
                                 slot % 2 == 0, {"http"}));
  }
  s.pools = {big};
  auto snap = ResolverSnapshot::from_state(std::move(s));
  // The 25,001st even slot is 50,002, which is 195 * 256 + 82 and so has the address 10.0.195.82.
  // The SRV rows start at slot 1 whatever the counter says, and slot 1 is listed although it is
  // offline, because SRV goes by health.
  const struct {
    std::string name;
    std::uint16_t type;
    std::size_t limit;
    std::string first;  // the first answer record
  } cases[] = {
      // The online members are those of even slots; the rotation starts at the 25,001st of them.
      {"api.web.corp.internal", rrtype::kA, 512, "api.web.corp.internal. 5 A 10.0.195.82"},
      {"api.web.corp.internal", rrtype::kA, 65535, "api.web.corp.internal. 5 A 10.0.195.82"},
      {"_http._tcp.api.web.corp.internal", rrtype::kSrv, 1232,
       "_http._tcp.api.web.corp.internal. 1 SRV 0 1 8080 api-1.web.corp.internal."},
      {"_http._tcp.api.web.corp.internal", rrtype::kSrv, 65535,
       "_http._tcp.api.web.corp.internal. 1 SRV 0 1 8080 api-1.web.corp.internal."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} type {} in {} bytes", c.name, c.type, c.limit));
    auto wire = *dns::encode_query(7, *dns::DnsName::from_text(c.name), c.type, 512);
    dns::Query query;
    ASSERT_TRUE(dns::read_query(wire, query));
    // The start is the counter modulo the number of online members: 175,000 mod 50,000 is 25,000,
    // counted from zero. The three full rounds in front show that a counter beyond the pool's size
    // wraps.
    Rotation rotation{3 * 50000 + 25000};
    auto route = route_name(&snap, query.name, c.type, rotation);
    // The size of this buffer is the limit that counts here, not the 512 given to encode_query():
    // the larger cases fill far more than that.
    std::vector<std::uint8_t> buf(c.limit);
    dns::ResponseWriter writer(query, buf);
    write_planned(std::get<Planned>(route), query.name, writer);
    buf.resize(writer.finish());
    // Fewer than 64 bytes may stay unused, so the writer went on until hardly any room was left
    // instead of giving up early on a pool this large.
    EXPECT_GT(buf.size(), c.limit - 64);
    auto answer = dns::decode_message(buf);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    // Tells the client that there are more members than the message holds.
    EXPECT_TRUE(answer->tc);
    ASSERT_FALSE(answer->answers.empty());
    EXPECT_EQ(records_text({answer->answers[0]}), c.first);
  }
}

TEST(RouteQuestion, BeforeTheFirstPushForwardsAllButZoneTransfers) {
  EXPECT_EQ(route(nullptr, "api.web.corp.internal", rrtype::kA), "forward");
  // Zone transfers are refused by their type alone, which needs no snapshot.
  EXPECT_EQ(route(nullptr, "web.corp.internal", rrtype::kAxfr), "REFUSED");
}

// With the suffix equal to the public base domain, shop.acme.example.com can be read as service
// "shop" of project "acme" or as the public name "shop". The first reading wins: the expected text
// says "acme/shop" and not "/shop".
TEST(RouteQuestion, TheSuffixComesBeforeThePublicZone) {
  ResolverState s;
  s.project = "web";
  s.suffix = "example.com";
  s.org_code = "acme";
  s.public_base_domain = "example.com";
  s.serve_public_zone = true;
  auto snap = ResolverSnapshot::from_state(std::move(s));
  EXPECT_EQ(route(&snap, "shop.acme.example.com", rrtype::kA),
            "ask acme/shop in acme.example.com. below [shop] acme.example.com. 1 SOA 0");
}

TEST(RouteQuestion, ServiceAnswersRotateAndSkipOfflineMembers) {
  ResolverState s;
  s.project = "web";
  s.suffix = "corp.internal";
  s.pools = {pool("api", {},
                  {member(1, "10.0.0.1", true), member(2, "10.0.0.2", false), member(3, "10.0.0.3", true),
                   member(4, "10.0.0.4", true)})};
  auto snap = ResolverSnapshot::from_state(std::move(s));
  // One counter for all the questions below, unlike in route(), since the test is about how it
  // moves from one to the next.
  Rotation rotation{0};
  auto name = *dns::DnsName::from_text("api.web.corp.internal");
  std::vector<std::string> firsts;
  for (int i = 0; i < 4; ++i) {
    auto r = std::get<dns::DnsAnswer>(route_question(&snap, name, rrtype::kA, rotation));
    ASSERT_EQ(r.answers.size(), 3u);
    firsts.push_back(rdata_text(r.answers[0]));
  }
  // Three members are online, so counter values 0, 1, 2 and 3 start at the first, second, third
  // and again the first of them. Member 2 is offline and takes up no turn.
  EXPECT_EQ(firsts, (std::vector<std::string>{"A 10.0.0.1", "A 10.0.0.3", "A 10.0.0.4", "A 10.0.0.1"}));
  // A slot answer does not advance the counter; a service without members does.
  route_question(&snap, *dns::DnsName::from_text("api-1.web.corp.internal"), rrtype::kA, rotation);
  // Still 4 after the four service questions, so the slot question in between did not count.
  EXPECT_EQ(rotation.load(), 4u);
}

// Goes through both steps of a question about another project: routing must hand it to the lookup,
// and then a given result is turned into the answer. No lookup is made; each case brings its
// result along.
TEST(AnswerOrgQuestion, AnswersFromTheFetchedStateOrFails) {
  auto own = own_snapshot();
  ResolverState other;
  other.project = "other";
  // Becomes the SOA serial once this state is the source of an answer, in place of the 0 used
  // before a state is known.
  other.revision = 3;
  other.pools = {pool("api", {}, {member(1, "10.9.0.1", true), member(2, "10.9.0.2", false)})};
  auto fetched = std::make_shared<const ResolverSnapshot>(ResolverSnapshot::from_state(std::move(other)));

  ResolverState pub;
  // Public names go by health for one of the pool's own endpoints. In "shop", member 1 counts
  // although offline, member 2 is online but healthy for nothing, member 3 is healthy only for a
  // name that is no endpoint of the pool, and member 4 counts. In the primary pool only member 1
  // is considered; it is not healthy, so the answer is empty even though member 2 would qualify.
  pub.pools = {
      pool("shop", {},
           {member(1, "192.0.2.1", false, {"web"}), member(2, "192.0.2.2", true, {}),
            member(3, "192.0.2.3", true, {"other"}), member(4, "2001:db8::4", true, {"web"})},
           {endpoint("web", "tcp", 443)}),
      pool("primary", {}, {member(1, "192.0.2.9", true, {}), member(2, "192.0.2.8", true, {"web"})},
           {endpoint("web", "tcp", 443)}, true),
  };
  auto public_state = std::make_shared<const ResolverSnapshot>(ResolverSnapshot::from_state(std::move(pub)));

  // The two errors differ for the client: NotFound is a definite NXDOMAIN with the zone's SOA,
  // while Transient gives SERVFAIL without one, as nothing is known about the name.
  const struct {
    std::string name;
    std::uint16_t type;
    OrgLookupResult result;
    std::string want;
  } cases[] = {
      {"api.other.corp.internal", rrtype::kA, fetched, "NOERROR ans[api.other.corp.internal. 5 A 10.9.0.1]"},
      {"api-2.other.corp.internal", rrtype::kA, fetched, "NOERROR auth[other.corp.internal. 1 SOA 3]"},
      {"api.other.corp.internal", rrtype::kA, std::unexpected(OrgLookupError::NotFound),
       "NXDOMAIN auth[other.corp.internal. 1 SOA 0]"},
      {"api.other.corp.internal", rrtype::kA, std::unexpected(OrgLookupError::Transient), "SERVFAIL"},
      // Public names: members healthy for an endpoint, online or not.
      {"shop.acme.example.com", rrtype::kAny, public_state,
       "NOERROR ans[shop.acme.example.com. 5 A 192.0.2.1; shop.acme.example.com. 5 AAAA 2001:db8::4]"},
      {"primary.acme.example.com", rrtype::kA, public_state, "NOERROR auth[acme.example.com. 1 SOA 0]"},
      {"none.acme.example.com", rrtype::kA, public_state, "NXDOMAIN auth[acme.example.com. 1 SOA 0]"},
      {"shop.acme.example.com", rrtype::kA, std::unexpected(OrgLookupError::Transient), "SERVFAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rotation rotation{0};
    auto name = *dns::DnsName::from_text(c.name);
    auto r = route_question(&own, name, c.type, rotation);
    // Prints the actual route on failure, and stops because the answer step only makes sense for a
    // question that was routed to the lookup.
    ASSERT_TRUE(std::holds_alternative<OrgQuestion>(r)) << route_text(r);
    EXPECT_EQ(answer_text(answer_org_question(&own, name, c.result, c.type, rotation)), c.want);
  }
}

TEST(SplitServiceSlot, SplitsAtTheLastDash) {
  // The part after the last dash must be all digits and fit 64 bits: 18446744073709551615 is the
  // largest value that does, and one more is refused instead of wrapping. An empty service, an
  // empty number, a sign or a trailing letter also gives no split, so such a label can only be a
  // plain service name.
  const struct {
    std::string label;
    std::optional<std::pair<std::string, std::uint64_t>> want;
  } cases[] = {
      {"web-12", std::pair<std::string, std::uint64_t>{"web", 12}},
      {"my-web-1", std::pair<std::string, std::uint64_t>{"my-web", 1}},
      {"web-18446744073709551615", std::pair<std::string, std::uint64_t>{"web", 18446744073709551615ULL}},
      {"web-18446744073709551616", std::nullopt},
      {"web-", std::nullopt},
      {"-1", std::nullopt},
      {"web-1a", std::nullopt},
      {"web-+1", std::nullopt},
      {"web", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::pair<std::string, std::uint64_t>> got;
    // Copies the parts into the type of `want`, so that a split and the lack of one can be
    // compared in a single check.
    if (auto split = split_service_slot(c.label)) got.emplace(split->first, split->second);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace qel::agent
