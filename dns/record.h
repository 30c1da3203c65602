// DNS records and the answer a backend gives for one question, with the builders of the three
// answer shapes and the SOA helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dns/name.h"

namespace qel::dns {

// Response codes (RFC 1035 RCODE).
enum class Rcode : std::uint16_t {
  NoError = 0,
  FormErr = 1,
  ServFail = 2,
  NxDomain = 3,
  NotImp = 4,
  Refused = 5,
};

namespace rrtype {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kNs = 2;
inline constexpr std::uint16_t kCname = 5;
inline constexpr std::uint16_t kSoa = 6;
inline constexpr std::uint16_t kPtr = 12;
inline constexpr std::uint16_t kTxt = 16;
inline constexpr std::uint16_t kAaaa = 28;
inline constexpr std::uint16_t kSrv = 33;
inline constexpr std::uint16_t kOpt = 41;
inline constexpr std::uint16_t kIxfr = 251;
inline constexpr std::uint16_t kAxfr = 252;
inline constexpr std::uint16_t kAny = 255;
}  // namespace rrtype

namespace rrclass {
inline constexpr std::uint16_t kIn = 1;
inline constexpr std::uint16_t kCh = 3;
inline constexpr std::uint16_t kAny = 255;
}  // namespace rrclass

// One resource record; `rdata` is its uncompressed wire form.
struct DnsRecord {
  DnsName owner;
  std::uint16_t type = 0;
  std::uint16_t rclass = rrclass::kIn;
  std::uint32_t ttl = 0;
  std::string rdata;

  friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

// The backend's answer to one question; the listener puts its own header on it.
struct DnsAnswer {
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> additionals;
  std::vector<DnsRecord> authority;
  Rcode rcode = Rcode::NoError;
  bool authoritative = false;
  // The records are known to be incomplete (a truncated upstream answer): the response keeps
  // TC set so that the client asks again over TCP.
  bool truncated = false;
};

struct SoaData {
  DnsName mname;
  DnsName rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
};

// SOA data for `zone`: MNAME "ns.<zone>", RNAME "hostmaster.<zone>" (each the zone itself when
// the joined name would be too long) and every timer equal to `timer`.
SoaData soa_rdata(const DnsName& zone, std::uint32_t serial, std::uint32_t timer);
// The SOA record at the zone apex, class IN, with the TTL of the data's MINIMUM.
DnsRecord soa_record(const DnsName& zone, const SoaData& soa);

// Records in answers and additionals, NOERROR, authoritative.
DnsAnswer answer_with_records(std::vector<DnsRecord> answers, std::vector<DnsRecord> additionals);
// No records, the SOA in authority, NOERROR, authoritative.
DnsAnswer answer_no_data(DnsRecord soa);
// No records, the SOA in authority, NXDOMAIN, authoritative.
DnsAnswer answer_nx_domain(DnsRecord soa);
// No records and the given code, authoritative (the resolver's own failures).
DnsAnswer answer_code(Rcode rcode);

}  // namespace qel::dns
