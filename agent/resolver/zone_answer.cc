/*
 * Decides and writes the answers for the zones the node serves, in two stages. route_name sorts a
 * question into a finished plan, an organisation lookup or forwarding, and plan_org finishes the
 * second case once the lookup has a result. A plan holds a kind and pointers into a snapshot's
 * index instead of records, so that snapshot must outlive it. write_planned writes a plan straight
 * into a response and answer_planned builds a DnsAnswer from it, so a change to the one usually
 * needs its match in the other.
 */
#include "agent/resolver/zone_answer.h"

#include <algorithm>
#include <charconv>

#include "dns/response_writer.h"

namespace qel::agent {

namespace {

using dns::DnsAnswer;
using dns::DnsName;
using dns::DnsRecord;
using Kind = ZonePlan::Kind;
using Section = dns::ResponseWriter::Section;
namespace rrtype = dns::rrtype;

// More records than the largest response can hold are never built.
constexpr std::size_t kMaxRecords = dns::kTcpResponseLimit / 16;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return dns::fold_case(static_cast<std::uint8_t>(x)) == dns::fold_case(static_cast<std::uint8_t>(y));
  });
}

bool is_address_type(std::uint16_t type) {
  return type == rrtype::kA || type == rrtype::kAaaa || type == rrtype::kAny;
}

// For outcomes that list no members. Refused and ServFail come with zone_labels 0, since their
// answers carry no SOA.
Planned planned(Kind kind, std::size_t zone_labels, std::uint32_t serial) {
  Planned p;
  p.plan.kind = kind;
  p.zone_labels = zone_labels;
  p.serial = serial;
  return p;
}

ZonePlan plan_of(Kind kind) {
  ZonePlan p;
  p.kind = kind;
  return p;
}

// The address answer of the chosen members, rotated: every rotating answer advances the
// counter, even with nothing to rotate. NODATA when no member has a record of the type.
ZonePlan answer_members(const PoolIndex& pool, const MemberChoice& choice, std::uint16_t type,
                        std::uint32_t ttl, Rotation& rotation) {
  const auto r = rotation.fetch_add(1, std::memory_order_relaxed);
  // The type is tested first because `answering` would return `any` for a type such as TXT. Past
  // this line at least one member is chosen, so the modulo below does not divide by zero.
  if (!is_address_type(type) || choice.answering(type).empty()) return plan_of(Kind::NoData);
  ZonePlan p = plan_of(Kind::Addresses);
  p.pool = &pool;
  p.choice = &choice;
  // Counted over all chosen members, whatever their address family: with 3 members and r = 7 the
  // start is position 1. for_each_address moves on from there to the next member of the asked
  // type.
  p.start = r % choice.members.size();
  p.type = type;
  p.ttl = ttl;
  return p;
}

// The answer for a name in the project zone of `snap`, `below` being its labels under the zone.
ZonePlan answer_project_zone(const ResolverSnapshot& snap, const Below& below, std::uint16_t type,
                             Rotation& rotation) {
  const auto& idx = *snap.index;
  // The zone's own name has nothing but its SOA, so other types get NODATA.
  if (below.count == 0) {
    if (type == rrtype::kAny || type == rrtype::kSoa) return plan_of(Kind::SoaAnswer);
    return plan_of(Kind::NoData);
  }
  if (below.count == 1) {
    const auto label = below.first[0];
    // A service whose own name ends in "-<digits>" is found here, before the slot rule.
    if (auto p = idx.pool_offering(label); p >= 0) {
      const auto& pool = idx.pools[static_cast<std::size_t>(p)];
      return answer_members(pool, pool.online, type, kServiceTtl, rotation);
    }
    // With no service called "web-2", that label means slot 2 of the service "web".
    auto split = split_service_slot(label);
    if (!split) return plan_of(Kind::NxDomain);
    auto p = idx.pool_offering(split->first);
    if (p < 0) return plan_of(Kind::NxDomain);
    const auto& pool = idx.pools[static_cast<std::size_t>(p)];
    auto slot = pool.slots.find(split->second);
    if (slot == pool.slots.end()) return plan_of(Kind::NxDomain);
    // The snapshot and its index keep pools and members in the same order, so one position serves
    // both.
    const auto& member = snap.pools[static_cast<std::size_t>(p)].members[slot->second];
    // The slot exists, and so does its name: an offline member or a type it has no record for
    // gives NODATA, not NXDOMAIN.
    if (!member.online || !pool.addresses[slot->second].answers(type)) return plan_of(Kind::NoData);
    ZonePlan plan = plan_of(Kind::Addresses);
    plan.pool = &pool;
    // A member set here makes for_each_address give this one address and ignore `choice`.
    plan.member = slot->second;
    plan.type = type;
    plan.ttl = kSlotTtl;
    return plan;
  }
  // Three labels are taken as an SRV name: "_http._tcp.web" asks for endpoint "http", protocol
  // "tcp", service "web".
  if (below.count == 3) {
    if (!below.first[0].starts_with('_') || !below.first[1].starts_with('_')) return plan_of(Kind::NxDomain);
    const auto endpoint_name = below.first[0].substr(1);
    const auto protocol = below.first[1].substr(1);
    const auto service = below.first[2];
    const auto p = idx.pool_offering(service);
    if (p < 0) return plan_of(Kind::NxDomain);
    const auto& pool = snap.pools[static_cast<std::size_t>(p)];
    auto endpoint = std::ranges::find(pool.endpoints, endpoint_name, &SnapshotEndpoint::name);
    // The endpoint name must match byte for byte, the protocol in any case: a pushed "TCP" matches
    // "_tcp".
    if (endpoint == pool.endpoints.end() || !equal_ignoring_case(endpoint->protocol, protocol))
      return plan_of(Kind::NxDomain);
    if (type != rrtype::kSrv && type != rrtype::kAny) return plan_of(Kind::NoData);
    const auto& indexed = idx.pools[static_cast<std::size_t>(p)];
    // healthy_for runs parallel to the pool's endpoints, so the endpoint's offset selects its
    // list.
    const auto& healthy = indexed.healthy_for[static_cast<std::size_t>(endpoint - pool.endpoints.begin())];
    if (healthy.empty()) return plan_of(Kind::NoData);
    ZonePlan plan = plan_of(Kind::Srv);
    plan.pool = &indexed;
    plan.srv_members = &healthy;
    plan.members_of = &pool.members;
    plan.service = service;
    plan.port = endpoint->port;
    return plan;
  }
  return plan_of(Kind::NxDomain);
}

// The slot rule does not apply to public names: "web-2" is found only when a pool lists exactly
// that service name.
ZonePlan plan_public_name(const ResolverSnapshot& snap, std::string_view label, std::uint16_t type,
                          Rotation& rotation) {
  const auto& idx = *snap.index;
  auto p = idx.pool_offering(label);
  if (p < 0) return plan_of(Kind::NxDomain);
  const auto& pool = idx.pools[static_cast<std::size_t>(p)];
  return answer_members(pool, pool.healthy, type, kPublicTtl, rotation);
}

// The labels of `name` left of label `end` (exclusive).
Below below_of(const dns::WireName& name, std::size_t end) {
  // `count` is the true depth, but at most three labels are kept, since no rule reads more. A name
  // five labels deep has count 5 and gets NXDOMAIN from the count alone.
  Below b;
  b.count = end;
  for (std::size_t i = 0; i < std::min<std::size_t>(end, 3); ++i) b.first[i] = name.label(i);
  return b;
}

// The members a planned address answer lists, in order, each given to `put` until it refuses.
template <class Put>
void for_each_address(const ZonePlan& plan, Put put) {
  if (plan.member >= 0) {
    put(plan.pool->addresses[static_cast<std::size_t>(plan.member)]);
    return;
  }
  const auto& positions = plan.choice->answering(plan.type);
  const std::size_t n = positions.size();
  // Positions are in ascending order, so a binary search finds the first one at or after the
  // start. With positions {0, 2, 3} and start 1 that is index 1, and the members come in the order
  // 2, 3, 0. If the start lies past the last position, `first` equals n and the modulo below wraps
  // to 0.
  const std::size_t first = static_cast<std::size_t>(
      std::ranges::lower_bound(positions, static_cast<std::uint32_t>(plan.start)) - positions.begin());
  for (std::size_t k = 0; k < n; ++k) {
    const auto pos = positions[(first + k) % n];
    if (!put(plan.pool->addresses[plan.choice->members[pos]])) break;
  }
}

// "[service]-[slot]" in `buf`, or an empty view when it cannot be a label of a name under a zone
// of `zone_size` bytes.
std::string_view target_label(std::array<char, 96>& buf, std::string_view service, std::uint64_t slot,
                              std::size_t zone_size) {
  // The size is checked before the copy so that `buf` is large enough: a DNS label has at most 63
  // bytes, which with the dash and the 20 digits a 64-bit slot can have makes 84 of the 96.
  if (service.find('.') != std::string_view::npos || service.size() > dns::kMaxLabelBytes) return {};
  std::copy(service.begin(), service.end(), buf.begin());
  buf[service.size()] = '-';
  auto [end, ec] = std::to_chars(buf.data() + service.size() + 1, buf.data() + buf.size(), slot);
  const auto label = std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data()));
  // The joined label has to pass the limit again: 60 bytes of service name with slot 1234 make 65.
  // The 1 added to the zone size is the length byte in front of the label.
  if (ec != std::errc() || label.size() > dns::kMaxLabelBytes ||
      zone_size + 1 + label.size() > dns::kMaxNameWireBytes)
    return {};
  return label;
}

// Runs in two passes because a DNS message holds its whole answer section before the additional
// one: first the SRV records, noting where each target was written, then the addresses of those
// targets.
void write_srv(const ZonePlan& plan, std::span<const std::uint8_t> zone, dns::ResponseWriter& out) {
  struct Written {
    std::uint32_t member;
    std::size_t target;
  };
  // A response holds fewer SRV records than this.
  std::array<Written, kMaxRecords> written;
  std::size_t count = 0;
  std::array<char, 96> buf;
  for (auto m : *plan.srv_members) {
    const auto slot = (*plan.members_of)[m].slot;
    auto label = target_label(buf, plan.service, slot, zone.size());
    // A member whose target name cannot be formed is left out; the others are still listed.
    if (label.empty()) continue;
    // SRV clients try the lowest priority first, so slot 1 with priority 0 is preferred to the
    // others with 10. A result of 0 ends the answer here, addresses included.
    auto at = out.srv(kSrvTtl, slot == 1 ? 0 : 10, 1, plan.port, label, zone);
    if (at == 0) return;
    written[count++] = {m, at};
    if (count == written.size()) break;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto& address = plan.pool->addresses[written[i].member];
    if (address.family == 0) continue;
    bool fits = false;
    // A DNS compression pointer has 14 bits for its offset, so an address record can point back to
    // its target only if that stands early enough in the message. Otherwise the name is written
    // out again, with the label rebuilt because `buf` now holds that of a later member.
    if (written[i].target < dns::ResponseWriter::kPointerReach) {
      fits = out.address(Section::Additional, static_cast<std::uint16_t>(written[i].target), kSrvTtl,
                         address.view());
    } else {
      auto label = target_label(buf, plan.service, (*plan.members_of)[written[i].member].slot, zone.size());
      fits = out.address(Section::Additional, label, zone, kSrvTtl, address.view());
    }
    if (!fits) return;
  }
}

// The address must have a family: 0 would come out as a 16-byte AAAA record. Both callers keep to
// this, answer_srv by its own test and answer_planned because plans list only members with a
// usable address.
DnsRecord address_record(const DnsName& owner, const MemberAddress& address, std::uint32_t ttl) {
  const auto view = address.view();
  return DnsRecord{owner, address.family == 4 ? rrtype::kA : rrtype::kAaaa, dns::rrclass::kIn, ttl,
                   std::string(view.begin(), view.end())};
}

void put_u16(std::string& out, std::uint16_t v) {
  // High byte first, as DNS requires: port 8080 becomes 0x1F 0x90.
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The counterpart of write_srv for answers built as records, with the same member order,
// priorities and weight. Records and their addresses are collected in one pass, as they go to
// separate lists.
DnsAnswer answer_srv(const ZonePlan& plan, const DnsName& name, const DnsName& zone) {
  std::vector<DnsRecord> srv;
  std::vector<DnsRecord> additionals;
  std::array<char, 96> buf;
  for (auto m : *plan.srv_members) {
    if (srv.size() == kMaxRecords) break;
    const auto slot = (*plan.members_of)[m].slot;
    auto label = target_label(buf, plan.service, slot, zone.wire_size());
    if (label.empty()) continue;
    auto target = dns::label_under_zone(label, zone);
    if (!target) continue;
    // SRV data has a fixed order: priority, weight, port, target name.
    std::string rdata;
    put_u16(rdata, slot == 1 ? 0 : 10);
    put_u16(rdata, 1);
    put_u16(rdata, plan.port);
    rdata += target->to_wire();
    srv.push_back(DnsRecord{name, rrtype::kSrv, dns::rrclass::kIn, kSrvTtl, std::move(rdata)});
    const auto& address = plan.pool->addresses[m];
    if (address.family != 0) additionals.push_back(address_record(*target, address, kSrvTtl));
  }
  return dns::answer_with_records(std::move(srv), std::move(additionals));
}

// The name made of the last `labels` labels of `name`.
std::span<const std::uint8_t> zone_wire(const dns::WireName& name, std::size_t labels) {
  // Labels count from the left, so for "a.b.example.com" and 2 labels the result starts at label 2
  // and is "example.com".
  return name.wire().subspan(name.offset(name.label_count() - labels));
}

// The zone's SOA: serial as given, every timer and the TTL 1.
DnsRecord zone_soa(const DnsName& zone, std::uint32_t serial) {
  return dns::soa_record(zone, dns::soa_rdata(zone, serial, 1));
}

}  // namespace

// Cuts at the last dash: "web-api-2" gives "web-api" and 2, and "web-02" also means slot 2. There
// is no result without a dash, with nothing before it ("-2") or after it ("web-"), or when the
// number does not fit in 64 bits.
std::optional<std::pair<std::string_view, std::uint64_t>> split_service_slot(std::string_view label) {
  auto dash = label.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto digits = label.substr(dash + 1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t slot = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{label.substr(0, dash), slot};
}

std::variant<Planned, Forward, OrgRoute> route_name(const ResolverSnapshot* snap, const dns::WireName& name,
                                                    std::uint16_t type, Rotation& rotation) {
  // Tested before the snapshot, so zone transfers are refused rather than forwarded even when no
  // state has been pushed yet.
  if (type == rrtype::kAxfr || type == rrtype::kIxfr) return planned(Kind::Refused, 0, 0);
  if (snap == nullptr) return Forward{};
  const auto& idx = *snap->index;
  // The internal suffix comes before the public zone, and each path for a name below it returns,
  // so a name under both is treated as internal.
  if (idx.suffix) {
    if (auto below = name.labels_below(idx.suffix->wire_view(), idx.suffix->labels)) {
      // The bare suffix belongs to no project.
      if (*below == 0) return Forward{};
      // For "_http._tcp.web.shop.corp.internal" under the suffix "corp.internal", *below is 4:
      // label 3, "shop", is the project, its zone has 3 labels, and the three labels before it go
      // into `labels`.
      const auto project = name.label(*below - 1);
      const auto zone_labels = idx.suffix->labels + 1;
      const auto labels = below_of(name, *below - 1);
      if (project == idx.project) {
        // The label is the project's own: its zone is the one formed once for the snapshot.
        if (!idx.own_zone) return planned(Kind::Refused, 0, 0);
        return Planned{answer_project_zone(*snap, labels, type, rotation), zone_labels,
                       static_cast<std::uint32_t>(snap->revision)};
      }
      // Another project; a label holding a dot makes no zone name.
      if (project.find('.') != std::string_view::npos) return planned(Kind::Refused, 0, 0);
      // The zone name of another project is answered without a lookup, hence with serial 0 instead
      // of a revision.
      if (labels.count == 0) return planned(Kind::NoData, zone_labels, 0);
      std::string_view key;
      if (labels.count == 1) {
        auto split = split_service_slot(labels.first[0]);
        // Asking by service alone gives "web-1" and "web-2" the same key. The full label travels
        // along in `labels`, and answer_project_zone later decides whether it is a service or a
        // slot.
        key = split ? split->first : labels.first[0];
      } else if (labels.count == 3 && labels.first[0].starts_with('_') && labels.first[1].starts_with('_')) {
        key = labels.first[2];
      } else {
        return planned(Kind::NxDomain, zone_labels, 0);
      }
      return OrgRoute{project, key, zone_labels, labels};
    }
  }
  if (idx.public_zone) {
    if (auto below = name.labels_below(idx.public_zone->wire_view(), idx.public_zone->labels)) {
      const auto zone_labels = idx.public_zone->labels;
      if (*below == 0) return planned(Kind::NoData, zone_labels, 0);
      // Public names lie exactly one label below the zone, so deeper ones need no lookup.
      if (*below > 1) return planned(Kind::NxDomain, zone_labels, 0);
      // The empty project marks a public name; plan_org tests for it.
      return OrgRoute{{}, name.label(0), zone_labels, below_of(name, 1)};
    }
  }
  return Forward{};
}

Planned plan_org(const OrgRoute& route, const OrgLookupResult& result, std::uint16_t type,
                 Rotation& rotation) {
  if (!result) {
    // NotFound is a definite answer and becomes NXDOMAIN. Other errors say nothing about the name,
    // so they give SERVFAIL instead of denying that it exists.
    if (result.error() == OrgLookupError::NotFound) return planned(Kind::NxDomain, route.zone_labels, 0);
    return planned(Kind::ServFail, 0, 0);
  }
  if (route.project.empty())
    return Planned{plan_public_name(**result, route.key, type, rotation), route.zone_labels, 0};
  // Planned against the looked-up snapshot, whose revision gives the serial, cut to the 32 bits an
  // SOA has.
  return Planned{answer_project_zone(**result, route.below, type, rotation), route.zone_labels,
                 static_cast<std::uint32_t>((*result)->revision)};
}

void write_planned(const Planned& planned, const dns::WireName& name, dns::ResponseWriter& out) {
  const auto& plan = planned.plan;
  out.set_authoritative(true);
  const auto zone = zone_wire(name, planned.zone_labels);
  const auto zone_at = out.question_suffix(planned.zone_labels);
  switch (plan.kind) {
    case Kind::Refused:
      out.set_rcode(dns::Rcode::Refused);
      return;
    case Kind::ServFail:
      out.set_rcode(dns::Rcode::ServFail);
      return;
    case Kind::NxDomain:
      out.set_rcode(dns::Rcode::NxDomain);
      out.soa(Section::Authority, zone_at, zone.size(), planned.serial, 1);
      return;
    case Kind::NoData:
      // No response code is set: the SOA in the authority section without an answer is what tells
      // a client that the name exists but has no such record.
      out.soa(Section::Authority, zone_at, zone.size(), planned.serial, 1);
      return;
    case Kind::SoaAnswer:
      out.soa(Section::Answer, zone_at, zone.size(), planned.serial, 1);
      return;
    case Kind::Addresses:
      // A false from `address` ends the loop, leaving the records written so far as the answer.
      for_each_address(plan, [&](const MemberAddress& a) {
        return out.address(Section::Answer, dns::ResponseWriter::kQuestionName, plan.ttl, a.view());
      });
      return;
    case Kind::Srv:
      write_srv(plan, zone, out);
      return;
  }
}

DnsAnswer answer_planned(const Planned& planned, const dns::WireName& name) {
  const auto& plan = planned.plan;
  // Handled before the zone is taken from the name, because these plans have zone_labels 0 and
  // thus no zone.
  if (plan.kind == Kind::Refused) return dns::answer_code(dns::Rcode::Refused);
  if (plan.kind == Kind::ServFail) return dns::answer_code(dns::Rcode::ServFail);
  auto zone_bytes = zone_wire(name, planned.zone_labels);
  auto zone = DnsName::from_wire(std::string_view(reinterpret_cast<const char*>(zone_bytes.data()), zone_bytes.size()));
  const auto owner = name.to_name();
  switch (plan.kind) {
    case Kind::NxDomain:
      return dns::answer_nx_domain(zone_soa(*zone, planned.serial));
    case Kind::NoData:
      return dns::answer_no_data(zone_soa(*zone, planned.serial));
    case Kind::SoaAnswer:
      return dns::answer_with_records({zone_soa(*zone, planned.serial)}, {});
    case Kind::Addresses: {
      std::vector<DnsRecord> records;
      for_each_address(plan, [&](const MemberAddress& a) {
        records.push_back(address_record(owner, a, plan.ttl));
        // Returning false stops for_each_address once kMaxRecords records are built.
        return records.size() < kMaxRecords;
      });
      return dns::answer_with_records(std::move(records), {});
    }
    case Kind::Srv:
      return answer_srv(plan, owner, *zone);
    default:
      return dns::answer_code(dns::Rcode::ServFail);
  }
}

// Brings the name into the form answer_now gets with its query, so that lookup can use the same
// routing and planning.
dns::WireName wire_name_of(const DnsName& name) {
  dns::WireName out;
  auto wire = name.to_wire();
  out.read(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
  return out;
}

}  // namespace qel::agent
