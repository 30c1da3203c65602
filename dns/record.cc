/*
 * Builds DnsAnswer values and the SOA record that answers without data carry. soa_rdata fills the
 * fields, soa_record encodes them to wire form, and answer_no_data or answer_nx_domain moves the
 * finished record into the authority section. Both start from answer_code, so they differ only in
 * the response code.
 */
#include "dns/record.h"

namespace qel::dns {
namespace {

// Appends in network byte order: 0x00000e10 becomes 00 00 0e 10.
void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Falls back to the zone whenever the join fails, so the SOA still gets a valid name.
DnsName joined_or_zone(std::string_view label, const DnsName& zone) {
  auto name = label_under_zone(label, zone);
  return name ? *name : zone;
}

}  // namespace

SoaData soa_rdata(const DnsName& zone, std::uint32_t serial, std::uint32_t timer) {
  return SoaData{.mname = joined_or_zone("ns", zone),
                 .rname = joined_or_zone("hostmaster", zone),
                 .serial = serial,
                 .refresh = timer,
                 .retry = timer,
                 .expire = timer,
                 .minimum = timer};
}

DnsRecord soa_record(const DnsName& zone, const SoaData& soa) {
  std::string rdata = soa.mname.to_wire() + soa.rname.to_wire();
  // The order is fixed by the SOA wire format. For zone "example." the names take 12 and 20 bytes
  // and the five numbers 20, giving 52.
  for (auto v : {soa.serial, soa.refresh, soa.retry, soa.expire, soa.minimum}) put_u32(rdata, v);
  return DnsRecord{.owner = zone, .type = rrtype::kSoa, .rclass = rrclass::kIn, .ttl = soa.minimum,
                   .rdata = std::move(rdata)};
}

DnsAnswer answer_code(Rcode rcode) {
  DnsAnswer a;
  a.rcode = rcode;
  a.authoritative = true;
  return a;
}

DnsAnswer answer_with_records(std::vector<DnsRecord> answers, std::vector<DnsRecord> additionals) {
  return DnsAnswer{.answers = std::move(answers), .additionals = std::move(additionals),
                   .authority = {}, .rcode = Rcode::NoError, .authoritative = true};
}

DnsAnswer answer_no_data(DnsRecord soa) {
  DnsAnswer a = answer_code(Rcode::NoError);
  a.authority.push_back(std::move(soa));
  return a;
}

DnsAnswer answer_nx_domain(DnsRecord soa) {
  DnsAnswer a = answer_code(Rcode::NxDomain);
  a.authority.push_back(std::move(soa));
  return a;
}


}  // namespace qel::dns
