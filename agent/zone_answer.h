// Answers for the zones the node serves, built from resolver snapshots alone: the project zone
// of a snapshot (pools, services, slots, SRV views), the organisation's public zone, and the
// routing of a question to the place its answer comes from.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/org_names.h"
#include "agent/resolver_store.h"
#include "dns/record.h"

namespace qel::agent {

inline constexpr std::uint32_t kServiceTtl = 5;  // [service] names, own or other project
inline constexpr std::uint32_t kPublicTtl = 5;
inline constexpr std::uint32_t kSlotTtl = 1;  // [service]-[slot] names
inline constexpr std::uint32_t kSrvTtl = 1;   // SRV records and their address additionals

// The counter shared by every rotating answer of one resolver; only ever advanced.
using Rotation = std::atomic<std::uint64_t>;

// The zone's SOA: serial as given, every timer and the TTL 1.
dns::DnsRecord zone_soa(const dns::DnsName& zone, std::uint32_t serial);

// "web-12" -> ("web", 12): split at the last '-', a non-empty service before it and one or
// more ASCII digits fitting 64 bits after it.
std::optional<std::pair<std::string, std::uint64_t>> parse_service_slot(std::string_view label);

// The member's A record (IPv4 address; T is A or ANY) or AAAA record (IPv6 address; T is
// AAAA or ANY), class IN; none when the address is no IP address or the type does not match.
std::optional<dns::DnsRecord> address_records(const dns::DnsName& owner, const ResolverMember& member,
                                              std::uint16_t type, std::uint32_t ttl);

// The answer for `name` in the project zone `zone` of `snap`; `labels` are those of the name
// below the zone, leftmost first. The SOA serial is the snapshot's revision (low 32 bits).
dns::DnsAnswer answer_project_zone(const ResolverSnapshot& snap, const dns::DnsName& zone,
                                   const dns::DnsName& name, const std::vector<std::string>& labels,
                                   std::uint16_t type, Rotation& rotation);
// The same with the zone's SOA already made.
dns::DnsAnswer answer_project_zone(const ResolverSnapshot& snap, const dns::DnsName& zone,
                                   const dns::DnsRecord& soa, const dns::DnsName& name,
                                   const std::vector<std::string>& labels, std::uint16_t type,
                                   Rotation& rotation);

// The answer for the one-label public name `label` from the state the server gave for it.
dns::DnsAnswer answer_public_name(const ResolverSnapshot& snap, std::string_view label,
                                  const dns::DnsName& name, std::uint16_t type,
                                  const dns::DnsRecord& soa, Rotation& rotation);

// Where a question's answer comes from.
struct Forward {};  // the node's earlier name servers

// A name of another project (`project` set) or of the public zone (`project` empty) that only
// the server knows: look up (project, key) with the organisation-name lookup, then answer.
struct OrgQuestion {
  std::string project;
  std::string key;
  dns::DnsName zone;                // the project zone, or the public zone
  std::vector<std::string> labels;  // the name's labels below `zone`
  dns::DnsRecord soa;               // the zone's SOA with serial 0
};

using Route = std::variant<dns::DnsAnswer, Forward, OrgQuestion>;

// The zone names of one snapshot, read once when the snapshot is new rather than for every
// question.
struct SnapshotZones {
  std::optional<dns::DnsName> suffix;  // none when the suffix is no valid name
  std::string project;                 // the project label in ASCII lower case
  // [project].[suffix] and its SOA (serial: the revision's low 32 bits), when it can be formed.
  std::optional<dns::DnsName> own_zone;
  std::optional<dns::DnsRecord> own_soa;
  // The public zone and its SOA (serial 0), when the snapshot has one that is a valid name.
  std::optional<dns::DnsName> public_zone;
  std::optional<dns::DnsRecord> public_soa;

  static SnapshotZones of(const ResolverSnapshot& snap);
};

// Decides from the names alone, with the snapshot current at the question's start (none before
// the first push) and its zones. `name` is in lower case. Own-zone answers are complete here.
Route route_question(const ResolverSnapshot* snap, const SnapshotZones* zones,
                     const dns::DnsName& name, std::uint16_t type, Rotation& rotation);
// The same, reading the snapshot's zones on the way.
Route route_question(const ResolverSnapshot* snap, const dns::DnsName& name, std::uint16_t type,
                     Rotation& rotation);

// Turns the organisation-name lookup's result for `q` into the answer: NXDOMAIN for a name the
// server does not know, SERVFAIL for any other failure.
dns::DnsAnswer answer_org_question(const OrgQuestion& q, const OrgLookupResult& result,
                                   const dns::DnsName& name, std::uint16_t type, Rotation& rotation);

}  // namespace qel::agent
