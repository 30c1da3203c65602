#include "agent/zone_answer.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

namespace qel::agent {

namespace {

using dns::DnsAnswer;
using dns::DnsName;
using dns::DnsRecord;
namespace rrtype = dns::rrtype;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool offers(const SnapshotPool& pool, std::string_view service) {
  return std::ranges::find(pool.service_names, service) != pool.service_names.end();
}

const SnapshotPool* pool_offering(const ResolverSnapshot& snap, std::string_view service) {
  for (const auto& p : snap.pools)
    if (offers(p, service)) return &p;
  return nullptr;
}

bool healthy_for_any_endpoint(const SnapshotPool& pool, const ResolverMember& m) {
  return std::ranges::any_of(pool.endpoints, [&](const SnapshotEndpoint& e) {
    return std::ranges::find(m.healthy_endpoints, e.name) != m.healthy_endpoints.end();
  });
}

// Members are referred to, not copied, while an answer is built.
using MemberRefs = std::vector<const ResolverMember*>;

// With serve_primary only the slot-1 member (when it passes `eligible`), else every member
// that passes, in member order.
template <class Eligible>
MemberRefs choose_members(const SnapshotPool& pool, Eligible eligible) {
  MemberRefs out;
  if (pool.serve_primary) {
    auto primary = std::ranges::find(pool.members, std::uint64_t{1}, &ResolverMember::slot);
    if (primary != pool.members.end() && eligible(*primary)) out.push_back(&*primary);
    return out;
  }
  out.reserve(pool.members.size());
  for (const auto& m : pool.members)
    if (eligible(m)) out.push_back(&m);
  return out;
}

// Every rotating answer advances the counter, even with nothing to rotate.
MemberRefs rotated(MemberRefs members, Rotation& rotation) {
  auto r = rotation.fetch_add(1, std::memory_order_relaxed);
  if (!members.empty())
    std::ranges::rotate(members, members.begin() + static_cast<std::ptrdiff_t>(r % members.size()));
  return members;
}

DnsAnswer answer_member_refs(const DnsName& owner, const MemberRefs& members, std::uint16_t type,
                             std::uint32_t ttl, const DnsRecord& soa) {
  if (type != rrtype::kA && type != rrtype::kAaaa && type != rrtype::kAny)
    return dns::answer_no_data(soa);
  std::vector<DnsRecord> records;
  records.reserve(members.size());
  for (const auto* m : members)
    if (auto r = address_records(owner, *m, type, ttl)) records.push_back(std::move(*r));
  if (records.empty()) return dns::answer_no_data(soa);
  return dns::answer_with_records(std::move(records), {});
}

void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// None when no member is healthy for the endpoint.
std::optional<DnsAnswer> answer_srv(const SnapshotPool& pool, const SnapshotEndpoint& endpoint,
                                    std::string_view service, const DnsName& zone,
                                    const DnsName& name) {
  std::vector<DnsRecord> srv;
  std::vector<DnsRecord> additionals;
  bool any_healthy = false;
  for (const auto& m : pool.members) {
    if (std::ranges::find(m.healthy_endpoints, endpoint.name) == m.healthy_endpoints.end()) continue;
    any_healthy = true;
    auto target = dns::label_under_zone(std::string(service) + "-" + std::to_string(m.slot), zone);
    if (!target) continue;
    std::string rdata;
    put_u16(rdata, m.slot == 1 ? 0 : 10);
    put_u16(rdata, 1);
    put_u16(rdata, endpoint.port);
    rdata += target->to_wire();
    srv.push_back(DnsRecord{name, rrtype::kSrv, dns::rrclass::kIn, kSrvTtl, std::move(rdata)});
    if (auto a = address_records(*target, m, rrtype::kAny, kSrvTtl)) additionals.push_back(std::move(*a));
  }
  if (!any_healthy) return std::nullopt;
  return dns::answer_with_records(std::move(srv), std::move(additionals));
}

}  // namespace

DnsRecord zone_soa(const DnsName& zone, std::uint32_t serial) {
  return dns::soa_record(zone, dns::soa_rdata(zone, serial, 1));
}

std::optional<std::pair<std::string, std::uint64_t>> parse_service_slot(std::string_view label) {
  auto dash = label.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto digits = label.substr(dash + 1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t slot = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{std::string(label.substr(0, dash)), slot};
}

std::optional<DnsRecord> address_records(const DnsName& owner, const ResolverMember& member,
                                         std::uint16_t type, std::uint32_t ttl) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(member.address, ec);
  if (ec) return std::nullopt;
  std::string rdata;
  std::uint16_t rtype = 0;
  if (addr.is_v4()) {
    if (type != rrtype::kA && type != rrtype::kAny) return std::nullopt;
    auto b = addr.to_v4().to_bytes();
    rdata.assign(b.begin(), b.end());
    rtype = rrtype::kA;
  } else {
    // A zone index ("fe80::1%eth0") is no address a remote client can use.
    if (addr.to_v6().scope_id() != 0) return std::nullopt;
    if (type != rrtype::kAaaa && type != rrtype::kAny) return std::nullopt;
    auto b = addr.to_v6().to_bytes();
    rdata.assign(b.begin(), b.end());
    rtype = rrtype::kAaaa;
  }
  return DnsRecord{owner, rtype, dns::rrclass::kIn, ttl, std::move(rdata)};
}

DnsAnswer answer_project_zone(const ResolverSnapshot& snap, const DnsName& zone, const DnsName& name,
                              const std::vector<std::string>& labels, std::uint16_t type,
                              Rotation& rotation) {
  return answer_project_zone(snap, zone, zone_soa(zone, static_cast<std::uint32_t>(snap.revision)),
                             name, labels, type, rotation);
}

DnsAnswer answer_project_zone(const ResolverSnapshot& snap, const DnsName& zone, const DnsRecord& soa,
                              const DnsName& name, const std::vector<std::string>& labels,
                              std::uint16_t type, Rotation& rotation) {
  if (labels.empty()) {
    if (type == rrtype::kAny || type == rrtype::kSoa) return dns::answer_with_records({soa}, {});
    return dns::answer_no_data(soa);
  }
  if (labels.size() == 1) {
    const auto& label = labels[0];
    // A service whose own name ends in "-<digits>" is found here, before the slot rule.
    if (const auto* pool = pool_offering(snap, label)) {
      auto members = choose_members(*pool, [](const ResolverMember& m) { return m.online; });
      return answer_member_refs(name, rotated(std::move(members), rotation), type, kServiceTtl, soa);
    }
    auto split = parse_service_slot(label);
    if (!split) return dns::answer_nx_domain(soa);
    const auto* pool = pool_offering(snap, split->first);
    if (!pool) return dns::answer_nx_domain(soa);
    auto member = std::ranges::find(pool->members, split->second, &ResolverMember::slot);
    if (member == pool->members.end()) return dns::answer_nx_domain(soa);
    MemberRefs chosen;
    if (member->online) chosen.push_back(&*member);
    return answer_member_refs(name, chosen, type, kSlotTtl, soa);
  }
  if (labels.size() == 3) {
    if (!labels[0].starts_with('_') || !labels[1].starts_with('_')) return dns::answer_nx_domain(soa);
    std::string_view endpoint_name = std::string_view(labels[0]).substr(1);
    std::string_view protocol = std::string_view(labels[1]).substr(1);
    const auto& service = labels[2];
    const auto* pool = pool_offering(snap, service);
    if (!pool) return dns::answer_nx_domain(soa);
    auto endpoint = std::ranges::find(pool->endpoints, endpoint_name, &SnapshotEndpoint::name);
    if (endpoint == pool->endpoints.end() || !equal_ignoring_case(endpoint->protocol, protocol))
      return dns::answer_nx_domain(soa);
    if (type != rrtype::kSrv && type != rrtype::kAny) return dns::answer_no_data(soa);
    auto answer = answer_srv(*pool, *endpoint, service, zone, name);
    if (!answer) return dns::answer_no_data(soa);
    return std::move(*answer);
  }
  return dns::answer_nx_domain(soa);
}

DnsAnswer answer_public_name(const ResolverSnapshot& snap, std::string_view label, const DnsName& name,
                             std::uint16_t type, const DnsRecord& soa, Rotation& rotation) {
  const auto* pool = pool_offering(snap, label);
  if (!pool) return dns::answer_nx_domain(soa);
  auto members = choose_members(
      *pool, [&](const ResolverMember& m) { return healthy_for_any_endpoint(*pool, m); });
  return answer_member_refs(name, rotated(std::move(members), rotation), type, kPublicTtl, soa);
}

SnapshotZones SnapshotZones::of(const ResolverSnapshot& snap) {
  SnapshotZones z;
  z.project = ascii_lower(snap.project);
  if (auto suffix = dns::parse_zone_name(snap.suffix)) {
    if (auto own = dns::label_under_zone(z.project, *suffix)) {
      z.own_soa = zone_soa(*own, static_cast<std::uint32_t>(snap.revision));
      z.own_zone = std::move(*own);
    }
    z.suffix = std::move(*suffix);
  }
  if (snap.public_zone) {
    if (auto zone = dns::parse_zone_name(*snap.public_zone)) {
      z.public_soa = zone_soa(*zone, 0);
      z.public_zone = std::move(*zone);
    }
  }
  return z;
}

Route route_question(const ResolverSnapshot* snap, const DnsName& name, std::uint16_t type,
                     Rotation& rotation) {
  if (snap == nullptr) return route_question(nullptr, nullptr, name, type, rotation);
  auto zones = SnapshotZones::of(*snap);
  return route_question(snap, &zones, name, type, rotation);
}

Route route_question(const ResolverSnapshot* snap, const SnapshotZones* zones, const DnsName& name,
                     std::uint16_t type, Rotation& rotation) {
  if (type == dns::rrtype::kAxfr || type == dns::rrtype::kIxfr) return dns::answer_code(dns::Rcode::Refused);
  if (snap == nullptr) return Forward{};
  if (zones->suffix) {
    const auto& suffix = *zones->suffix;
    if (auto below = dns::zone_of_name(name, suffix)) {
      if (below->empty()) return Forward{};
      auto project_label = std::move(below->back());
      below->pop_back();
      if (project_label == zones->project) {
        // The label is the project's own: its zone is the one formed once for the snapshot.
        if (!zones->own_zone) return dns::answer_code(dns::Rcode::Refused);
        return answer_project_zone(*snap, *zones->own_zone, *zones->own_soa, name, *below, type, rotation);
      }
      auto zone = dns::label_under_zone(project_label, suffix);
      if (!zone) return dns::answer_code(dns::Rcode::Refused);
      auto soa = zone_soa(*zone, 0);
      std::string key;
      if (below->empty()) return dns::answer_no_data(soa);
      if (below->size() == 1) {
        auto split = parse_service_slot((*below)[0]);
        key = split ? split->first : (*below)[0];
      } else if (below->size() == 3 && (*below)[0].starts_with('_') && (*below)[1].starts_with('_')) {
        key = (*below)[2];
      } else {
        return dns::answer_nx_domain(soa);
      }
      return OrgQuestion{std::move(project_label), std::move(key), std::move(*zone), std::move(*below),
                         std::move(soa)};
    }
  }
  if (zones->public_zone) {
    if (auto below = dns::zone_of_name(name, *zones->public_zone)) {
      const auto& soa = *zones->public_soa;
      if (below->empty()) return dns::answer_no_data(soa);
      if (below->size() > 1) return dns::answer_nx_domain(soa);
      auto key = (*below)[0];
      return OrgQuestion{"", std::move(key), *zones->public_zone, std::move(*below), soa};
    }
  }
  return Forward{};
}

DnsAnswer answer_org_question(const OrgQuestion& q, const OrgLookupResult& result, const DnsName& name,
                              std::uint16_t type, Rotation& rotation) {
  if (!result) {
    if (result.error() == OrgLookupError::NotFound) return dns::answer_nx_domain(q.soa);
    return dns::answer_code(dns::Rcode::ServFail);
  }
  if (q.project.empty()) return answer_public_name(**result, q.key, name, type, q.soa, rotation);
  return answer_project_zone(**result, q.zone, name, q.labels, type, rotation);
}

}  // namespace qel::agent
