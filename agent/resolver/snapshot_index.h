// What the answers of a resolver snapshot need, prepared once when the snapshot is made: member
// addresses read, the members each rule chooses, pools found by service name and slot, and the
// zones in the form questions are compared with. An answer then costs the same whatever the
// size of the state: no scan of pools or members, no parsing, nothing built that will not fit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dns/name.h"
#include "dns/record.h"

namespace qel::agent {

struct ResolverSnapshot;

// A member's address read once: IPv4, IPv6, or none (a text that is no usable IP address).
struct MemberAddress {
  std::uint8_t family = 0;  // 0, 4 or 6
  std::array<std::uint8_t, 16> bytes{};

  std::span<const std::uint8_t> view() const { return {bytes.data(), family == 4 ? 4u : 16u}; }
  // Whether a question of `type` (A, AAAA or ANY) gets this member's record.
  bool answers(std::uint16_t type) const;
};

// Members one rule chooses, in member order, with where those of each address family stand in
// that order: a rotated answer then starts at the right member and lists only records of the
// asked type, however many members there are.
struct MemberChoice {
  std::vector<std::uint32_t> members;  // indices into the pool's members
  std::vector<std::uint32_t> v4;       // positions in `members` of those with an IPv4 address
  std::vector<std::uint32_t> v6;       // ... with an IPv6 address
  std::vector<std::uint32_t> any;      // ... with either

  // The positions whose members answer `type` (A, AAAA or ANY).
  const std::vector<std::uint32_t>& answering(std::uint16_t type) const;
};

struct PoolIndex {
  std::vector<MemberAddress> addresses;  // one per member
  MemberChoice online;   // [service] of a project zone: online members, or the online primary
  MemberChoice healthy;  // a public name: members healthy for an endpoint, or such a primary
  // Per endpoint: the members that list it as healthy, online or not (SRV answers).
  std::vector<std::vector<std::uint32_t>> healthy_for;
  // The first member with each slot.
  std::unordered_map<std::uint64_t, std::uint32_t> slots;
};

// A zone's name in the forms answers need.
struct IndexedZone {
  dns::DnsName name;
  std::string wire;  // lower-case wire form, compared with question names
  std::size_t labels = 0;
  dns::DnsRecord soa;  // serial as the zone's answers carry it

  std::span<const std::uint8_t> wire_view() const {
    return {reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()};
  }
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct SnapshotIndex {
  std::vector<PoolIndex> pools;  // in pushed order
  // Each service name (pool names included) to the first pool, in pushed order, that lists it.
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> service_pools;

  std::string project;                // the project label in ASCII lower case
  std::optional<IndexedZone> suffix;  // none when the suffix is no valid name (SOA unused)
  // [project].[suffix], when it can be formed; SOA serial: the revision's low 32 bits.
  std::optional<IndexedZone> own_zone;
  // The public zone, when the snapshot has one that is a valid name; SOA serial 0.
  std::optional<IndexedZone> public_zone;

  // The pool whose service names hold `service` (byte-wise), first in pushed order; -1: none.
  std::int64_t pool_offering(std::string_view service) const;

  static SnapshotIndex of(const ResolverSnapshot& snap);
};

// The zone `name` (a valid name) in the indexed form, with the SOA serial given.
IndexedZone index_zone(dns::DnsName name, std::uint32_t serial);

}  // namespace qel::agent
