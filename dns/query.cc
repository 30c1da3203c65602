/*
 * Turns the raw bytes of a common DNS request into a Query in one forward pass, giving up at the
 * first part that does not fit the shape. The fixed header is checked first, then the question,
 * then an optional OPT record. The filled Query can then size a UDP response or be copied into a
 * DnsRequest.
 */
#include "dns/query.h"

#include <algorithm>

namespace qel::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;

std::uint16_t u16_at(std::span<const std::uint8_t> w, std::size_t at) {
  return static_cast<std::uint16_t>((w[at] << 8) | w[at + 1]);
}

// Options of an OPT record's data: a code and a length each, the lengths covering the data
// exactly.
bool options_well_formed(std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  // pos never passes the end, so the subtractions below cannot wrap. Twelve bytes whose length
  // field says 8 move pos from 0 to 12 and pass; empty data passes too.
  while (pos < data.size()) {
    if (data.size() - pos < 4) return false;
    const std::size_t len = u16_at(data, pos + 2);
    if (data.size() - pos - 4 < len) return false;
    pos += 4 + len;
  }
  return true;
}

}  // namespace

bool read_query(std::span<const std::uint8_t> wire, Query& out) {
  if (wire.size() < kHeaderSize) return false;
  const std::uint8_t flags = wire[2];
  const bool qr = (flags & 0x80) != 0;
  const std::uint8_t opcode = (flags >> 3) & 0x0f;
  if (qr || opcode != 0) return false;
  if (u16_at(wire, 4) != 1 || u16_at(wire, 6) != 0 || u16_at(wire, 8) != 0) return false;
  const std::uint16_t arcount = u16_at(wire, 10);
  if (arcount > 1) return false;
  auto rest = wire.subspan(kHeaderSize);
  const std::size_t name_size = out.name.read(rest);
  // A size of 0 means no name was read; type and class need 4 more bytes. Later checks can still
  // fail after out has been changed, so its contents count only when the result is true.
  if (name_size == 0 || rest.size() - name_size < 4) return false;
  out.id = u16_at(wire, 0);
  out.rd = (flags & 0x01) != 0;
  out.cd = (wire[3] & 0x10) != 0;
  // A view into the request, whose bytes must outlive it.
  out.wire_qname = rest.first(name_size);
  out.type = u16_at(rest, name_size);
  out.rclass = u16_at(rest, name_size + 2);
  out.edns_payload.reset();
  std::size_t pos = name_size + 4;
  if (arcount == 1) {
    // The root owner, type OPT, the payload as the class, the TTL, then the data.
    if (rest.size() - pos < 11 || rest[pos] != 0 || u16_at(rest, pos + 1) != rrtype::kOpt) return false;
    const std::size_t rdlength = u16_at(rest, pos + 9);
    if (rest.size() - pos - 11 != rdlength) return false;
    if (!options_well_formed(rest.subspan(pos + 11, rdlength))) return false;
    out.edns_payload = u16_at(rest, pos + 3);
    pos += 11 + rdlength;
  }
  // Without an OPT record, this is the check that rejects trailing bytes.
  return pos == rest.size();
}

std::size_t udp_response_limit(const Query& query) {
  if (!query.edns_payload) return 512;
  // An advertised size of 100 still yields 512.
  return std::clamp<std::size_t>(*query.edns_payload, 512, kEdnsPayload);
}

DnsRequest Query::to_request() const {
  DnsRequest r;
  r.id = id;
  r.opcode = 0;
  r.qr = false;
  r.rd = rd;
  r.cd = cd;
  r.qdcount = 1;
  r.parsed = true;
  r.question = Question{name.to_name(), type, rclass};
  r.wire_qname.assign(reinterpret_cast<const char*>(wire_qname.data()), wire_qname.size());
  r.edns_payload = edns_payload;
  return r;
}

}  // namespace qel::dns
