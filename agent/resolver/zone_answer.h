// Answers for the zones the node serves, built from resolver snapshots alone: the project zone
// of a snapshot (pools, services, slots, SRV views), the organisation's public zone, and the
// routing of a question to the place its answer comes from.
//
// An answer is first planned from the names and the snapshot's index (which members, from
// where, which SOA), then written: straight into the response when the listener answers at
// once, or as a DnsAnswer when it had to wait. Both stop at what fits the response.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/resolver/org_names.h"
#include "agent/resolver/resolver_store.h"
#include "dns/record.h"
#include "dns/wire_name.h"

namespace qel::dns {
class ResponseWriter;
}

namespace qel::agent {

inline constexpr std::uint32_t kServiceTtl = 5;  // [service] names, own or other project
inline constexpr std::uint32_t kPublicTtl = 5;
inline constexpr std::uint32_t kSlotTtl = 1;  // [service]-[slot] names
inline constexpr std::uint32_t kSrvTtl = 1;   // SRV records and their address additionals

// The counter shared by every rotating answer of one resolver; only ever advanced.
using Rotation = std::atomic<std::uint64_t>;

// "web-12" -> ("web", 12): split at the last '-', a non-empty service before it and one or
// more ASCII digits fitting 64 bits after it.
std::optional<std::pair<std::string_view, std::uint64_t>> split_service_slot(std::string_view label);

// The labels of a question name below a zone: how many, and the leftmost three.
struct Below {
  std::size_t count = 0;
  std::array<std::string_view, 3> first{};
};

// An answer from a snapshot's zone, decided but not yet written. Points into the snapshot.
struct ZonePlan {
  enum class Kind { Refused, ServFail, NxDomain, NoData, SoaAnswer, Addresses, Srv };
  Kind kind = Kind::NoData;
  const PoolIndex* pool = nullptr;
  // Addresses owned by the question name: the members of `choice` from position `start` on,
  // wrapping, or the one member `member`.
  const MemberChoice* choice = nullptr;
  std::uint64_t start = 0;
  std::int64_t member = -1;
  std::uint16_t type = 0;  // A, AAAA or ANY
  std::uint32_t ttl = 0;
  // SRV: these members of `members_of` with their targets [service]-[slot] in the zone.
  const std::vector<std::uint32_t>* srv_members = nullptr;
  const std::vector<ResolverMember>* members_of = nullptr;
  std::string_view service;
  std::uint16_t port = 0;
};

// A planned answer with the zone it comes from: the question name's last `zone_labels` labels,
// whose SOA carries `serial`.
struct Planned {
  ZonePlan plan;
  std::size_t zone_labels = 0;
  std::uint32_t serial = 0;
};

// Names of another project (`project` set) or of the public zone (`project` empty) that only
// the server knows. Views into the question name.
struct OrgRoute {
  std::string_view project;
  std::string_view key;
  std::size_t zone_labels = 0;
  Below below;
};

struct Forward {};  // the node's earlier name servers

// Decides from the names alone, with the snapshot current at the question's start (none before
// the first push). `name` is in lower case. Own-zone answers are planned completely here.
std::variant<Planned, Forward, OrgRoute> route_name(const ResolverSnapshot* snap,
                                                    const dns::WireName& name, std::uint16_t type,
                                                    Rotation& rotation);

// The plan once the organisation-name lookup has answered for `route`: NXDOMAIN for a name the
// server does not know, SERVFAIL for any other failure, else the answer from its state.
Planned plan_org(const OrgRoute& route, const OrgLookupResult& result, std::uint16_t type,
                 Rotation& rotation);

// Writes the planned answer for the question of `out` (rcode, AA, records).
void write_planned(const Planned& planned, const dns::WireName& name, dns::ResponseWriter& out);
// The planned answer for `name` as a DnsAnswer, at most as many records as the largest response
// holds.
dns::DnsAnswer answer_planned(const Planned& planned, const dns::WireName& name);

// The question name as the planning reads it.
dns::WireName wire_name_of(const dns::DnsName& name);

}  // namespace qel::agent
