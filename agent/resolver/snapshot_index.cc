/*
 * Prepares what answering needs from a snapshot: SnapshotIndex::of reads the member addresses of
 * each pool, applies the online and healthy rules, maps service names and slots to positions, and
 * puts zone names in lower-case wire form. Pools and members are referred to by position, so an
 * index fits only the snapshot it was made from. The lookups used at answer time, such as
 * answering and pool_offering, then need no scan of pools or members.
 */
#include "agent/resolver/snapshot_index.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "agent/resolver/resolver_store.h"
#include "dns/wire_name.h"

namespace qel::agent {
namespace {

namespace rrtype = dns::rrtype;

// Text that gives no usable address yields family 0 rather than an error, so the member keeps its
// place and addresses stay aligned with members.
MemberAddress read_address(const std::string& text) {
  MemberAddress out;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text, ec);
  if (ec) return out;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.family = 4;
  } else if (addr.to_v6().scope_id() == 0) {
    // A zone index ("fe80::1%eth0") is no address a remote client can use.
    auto b = addr.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.family = 6;
  }
  return out;
}

// With serve_primary only the first slot-1 member, when it passes `eligible`; else every
// member that passes, in member order.
template <class Eligible>
MemberChoice choose(const SnapshotPool& pool, const std::vector<MemberAddress>& addresses,
                    Eligible eligible) {
  // `members` holds indices into the pool, the other lists hold positions within `members`. If
  // members 0, 2 and 5 pass and have an IPv4, no usable and an IPv6 address, then members is {0,
  // 2, 5}, v4 is {0}, v6 is {2} and any is {0, 2}.
  MemberChoice out;
  auto take = [&](std::uint32_t i) {
    const auto pos = static_cast<std::uint32_t>(out.members.size());
    out.members.push_back(i);
    if (addresses[i].family == 4) out.v4.push_back(pos);
    if (addresses[i].family == 6) out.v6.push_back(pos);
    if (addresses[i].family != 0) out.any.push_back(pos);
  };
  if (pool.serve_primary) {
    // When the primary is missing or not eligible the choice stays empty; no other member steps
    // in.
    auto primary = std::ranges::find(pool.members, std::uint64_t{1}, &ResolverMember::slot);
    if (primary != pool.members.end() && eligible(*primary))
      take(static_cast<std::uint32_t>(primary - pool.members.begin()));
    return out;
  }
  for (std::uint32_t i = 0; i < pool.members.size(); ++i)
    if (eligible(pool.members[i])) take(i);
  return out;
}

bool lists(const ResolverMember& m, std::string_view endpoint) {
  return std::ranges::find(m.healthy_endpoints, endpoint) != m.healthy_endpoints.end();
}

PoolIndex index_pool(const SnapshotPool& pool) {
  PoolIndex out;
  out.addresses.reserve(pool.members.size());
  for (const auto& m : pool.members) out.addresses.push_back(read_address(m.address));
  out.online = choose(pool, out.addresses, [](const ResolverMember& m) { return m.online; });
  // One of the pool's own endpoints must be listed; a healthy name that matches none of them does
  // not count. The online flag plays no part.
  out.healthy = choose(pool, out.addresses, [&](const ResolverMember& m) {
    return std::ranges::any_of(pool.endpoints, [&](const SnapshotEndpoint& e) { return lists(m, e.name); });
  });
  out.healthy_for.reserve(pool.endpoints.size());
  for (const auto& e : pool.endpoints) {
    // Added even when it stays empty, so that an endpoint's position in the pool also finds its
    // list here.
    auto& healthy = out.healthy_for.emplace_back();
    for (std::uint32_t i = 0; i < pool.members.size(); ++i)
      if (lists(pool.members[i], e.name)) healthy.push_back(i);
  }
  // try_emplace leaves an existing entry alone; assigning instead would let the last member with a
  // repeated slot win.
  for (std::uint32_t i = 0; i < pool.members.size(); ++i) out.slots.try_emplace(pool.members[i].slot, i);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(dns::fold_case(static_cast<std::uint8_t>(c)));
  return out;
}

}  // namespace

bool MemberAddress::answers(std::uint16_t type) const {
  if (family == 4) return type == rrtype::kA || type == rrtype::kAny;
  if (family == 6) return type == rrtype::kAaaa || type == rrtype::kAny;
  return false;
}

// Types other than A and AAAA all get `any`, so a caller must sort out non-address types first, as
// answer_members does.
const std::vector<std::uint32_t>& MemberChoice::answering(std::uint16_t type) const {
  if (type == rrtype::kA) return v4;
  if (type == rrtype::kAaaa) return v6;
  return any;
}

std::int64_t SnapshotIndex::pool_offering(std::string_view service) const {
  auto it = service_pools.find(service);
  return it == service_pools.end() ? -1 : static_cast<std::int64_t>(it->second);
}

IndexedZone index_zone(dns::DnsName name, std::uint32_t serial) {
  IndexedZone z;
  z.wire = ascii_lower(name.to_wire());
  z.labels = name.labels().size();
  z.soa = dns::soa_record(name, dns::soa_rdata(name, serial, 1));
  // Moved last, after the lines above have read the name.
  z.name = std::move(name);
  return z;
}

SnapshotIndex SnapshotIndex::of(const ResolverSnapshot& snap) {
  SnapshotIndex idx;
  idx.pools.reserve(snap.pools.size());
  for (std::uint32_t p = 0; p < snap.pools.size(); ++p) {
    idx.pools.push_back(index_pool(snap.pools[p]));
    for (const auto& service : snap.pools[p].service_names) idx.service_pools.try_emplace(service, p);
  }
  // Folded because route_name compares it byte for byte with a label of the question.
  idx.project = ascii_lower(snap.project);
  if (auto suffix = dns::parse_zone_name(snap.suffix)) {
    // Formed before the suffix is moved away below. If the joined name is not valid, own_zone
    // stays empty and route_name refuses questions for the project.
    if (auto own = dns::label_under_zone(idx.project, *suffix))
      idx.own_zone = index_zone(std::move(*own), static_cast<std::uint32_t>(snap.revision));
    idx.suffix = index_zone(std::move(*suffix), 0);
  }
  if (snap.public_zone) {
    if (auto zone = dns::parse_zone_name(*snap.public_zone)) idx.public_zone = index_zone(std::move(*zone), 0);
  }
  return idx;
}

}  // namespace qel::agent
