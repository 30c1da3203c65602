/*
 * Translates between DNS wire bytes and the plain structs of the listener and of forwarding, with
 * libknot doing the packet work. Reading goes through parsed and writing through writer; both lay
 * a packet over bytes the caller owns, so those bytes must outlive the packet, and names and
 * records are copied out before it goes. A request passes parse_dns_request, then
 * check_dns_request, then encode_response, while encode_query and decode_message serve the two
 * halves of a forwarded question.
 */
#include "dns/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>

extern "C" {
#include <libknot/libknot.h>
}

namespace qel::dns {
namespace {

constexpr std::size_t kHeaderSize = KNOT_WIRE_HEADER_SIZE;
constexpr std::size_t kOptSize = 11;  // root owner, type, class, TTL, empty RDLENGTH

struct PktDeleter {
  void operator()(knot_pkt_t* p) const { knot_pkt_free(p); }
};
using Pkt = std::unique_ptr<knot_pkt_t, PktDeleter>;

// A packet over a caller's buffer, ready for writing a message from the header on.
Pkt writer(Bytes& buf) {
  Pkt pkt(knot_pkt_new(buf.data(), static_cast<std::uint16_t>(buf.size()), nullptr));
  if (pkt) knot_pkt_clear(pkt.get());
  return pkt;
}

// A packet over received bytes, parsed; the bytes are never modified (KEEPWIRE) and names keep
// their case (NOCANON).
Result<Pkt> parsed(std::span<const std::uint8_t> wire) {
  // The packet takes a 16-bit size, so without this check 65536 bytes would be passed on as 0.
  if (wire.size() > 65535) return fail("DNS message longer than 65535 bytes");
  Pkt pkt(knot_pkt_new(const_cast<std::uint8_t*>(wire.data()),
                       static_cast<std::uint16_t>(wire.size()), nullptr));
  if (!pkt) return fail("out of memory");
  int rc = knot_pkt_parse(pkt.get(), KNOT_PF_KEEPWIRE | KNOT_PF_NOCANON);
  if (rc != KNOT_EOK) return fail(fmt::format("malformed DNS message: {}", knot_strerror(rc)));
  return pkt;
}

Result<Question> question_of(const knot_pkt_t* pkt) {
  const knot_dname_t* qname = knot_pkt_qname(pkt);
  if (qname == nullptr) return fail("no question");
  auto name = DnsName::from_wire(
      std::string_view(reinterpret_cast<const char*>(qname), knot_dname_size(qname)));
  if (!name) return std::unexpected(name.error());
  return Question{std::move(*name), knot_pkt_qtype(pkt), knot_pkt_qclass(pkt)};
}

std::vector<DnsRecord> records_of(const knot_pkt_t* pkt, knot_section_t id) {
  std::vector<DnsRecord> out;
  const knot_pktsection_t* section = knot_pkt_section(pkt, id);
  for (std::uint16_t i = 0; i < section->count; ++i) {
    const knot_rrset_t* rr = knot_pkt_rr(section, i);
    if (rr->type == KNOT_RRTYPE_OPT || rr->type == KNOT_RRTYPE_TSIG) continue;
    auto owner = DnsName::from_wire(std::string_view(
        reinterpret_cast<const char*>(rr->owner), knot_dname_size(rr->owner)));
    if (!owner) continue;
    // An RRset with two addresses becomes two DnsRecords that share owner, type, class and TTL.
    for (std::uint16_t j = 0; j < rr->rrs.count; ++j) {
      const knot_rdata_t* rd = knot_rdataset_at(&rr->rrs, j);
      out.push_back(DnsRecord{.owner = *owner, .type = rr->type, .rclass = rr->rclass,
                              .ttl = rr->ttl,
                              .rdata = std::string(reinterpret_cast<const char*>(rd->data), rd->len)});
    }
  }
  return out;
}

void write_u16(std::uint8_t* p, std::uint16_t v) {
  // Network byte order: 1232 is 0x04d0 and goes out as 04 d0.
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Appends an OPT record (version 0, no options) after what the packet holds, in space the
// caller reserved, and counts it in ARCOUNT.
void append_opt(knot_pkt_t* pkt, std::uint16_t payload, std::uint8_t ext_rcode) {
  std::uint8_t* p = pkt->wire + pkt->size;
  p[0] = 0;
  write_u16(p + 1, KNOT_RRTYPE_OPT);
  write_u16(p + 3, payload);
  p[5] = ext_rcode;
  p[6] = 0;  // version
  write_u16(p + 7, 0);  // DO clear
  write_u16(p + 9, 0);  // no options
  // The record was written past the library, so size and ARCOUNT are kept right by hand; the
  // callers cut their buffer to pkt->size.
  pkt->size += kOptSize;
  knot_wire_set_arcount(pkt->wire, knot_wire_get_arcount(pkt->wire) + 1);
}

// Puts records one RR per RRset, so their order on the wire is the order given. Returns false
// when one did not fit.
bool put_records(knot_pkt_t* pkt, knot_section_t id, const std::vector<DnsRecord>& records) {
  knot_pkt_begin(pkt, id);
  for (const auto& rec : records) {
    if (rec.rdata.size() > 65535) return false;
    std::string owner = rec.owner.to_wire();
    auto len = static_cast<std::uint16_t>(rec.rdata.size());
    // Address and SOA data fit the buffer on the stack; larger data goes to the heap.
    std::size_t words = (knot_rdata_size(len) + 1) / 2 + 1;
    // Two-byte elements give the alignment that knot_rdata_t, which starts with a 16-bit length,
    // needs. An IPv4 address takes 2 + 4 = 6 bytes, so words is (6 + 1) / 2 + 1 = 4.
    std::array<std::uint16_t, 128> small;
    std::vector<std::uint16_t> large;
    if (words > small.size()) large.resize(words);
    auto* rdata = reinterpret_cast<knot_rdata_t*>(words > small.size() ? large.data() : small.data());
    knot_rdata_init(rdata, len, reinterpret_cast<const std::uint8_t*>(rec.rdata.data()));
    knot_rrset_t rr;
    knot_rrset_init(&rr, reinterpret_cast<knot_dname_t*>(owner.data()), rec.type, rec.rclass,
                    rec.ttl);
    // The RRset only borrows owner and rdata. It must not go through knot_rrset_clear, which would
    // free memory the library never allocated.
    rr.rrs.count = 1;
    rr.rrs.size = static_cast<std::uint32_t>(knot_rdata_size(len));
    rr.rrs.rdata = rdata;
    // Names are compressed against what is already on the wire; the packet keeps no pointer
    // into `owner` or `storage` once the RRset is written.
    if (knot_pkt_put(pkt, KNOT_COMPR_HINT_NONE, &rr, KNOT_PF_NOTRUNC) != KNOT_EOK) return false;
  }
  return true;
}

}  // namespace

Result<DnsRequest> parse_dns_request(std::span<const std::uint8_t> wire) {
  if (wire.size() < kHeaderSize) return fail("DNS request shorter than its header");
  DnsRequest r;
  const std::uint8_t* w = wire.data();
  r.id = knot_wire_get_id(w);
  r.opcode = knot_wire_get_opcode(w);
  r.qr = knot_wire_get_qr(w) != 0;
  r.rd = knot_wire_get_rd(w) != 0;
  r.cd = knot_wire_get_cd(w) != 0;
  r.qdcount = knot_wire_get_qdcount(w);
  if (r.qr || r.opcode != KNOT_OPCODE_QUERY || r.qdcount != 1) return r;
  auto pkt = parsed(wire);
  // A broken body is no failure here: the header fields are returned with parsed false, which
  // check_dns_request turns into FORMERR.
  if (!pkt) return r;
  auto q = question_of(pkt->get());
  if (!q) return r;
  r.parsed = true;
  r.question = std::move(*q);
  // question.name is in lower case; this copy keeps the sender's spelling, which encode_response
  // echoes because some clients mix the case at random and compare it.
  const knot_dname_t* wq = knot_pkt_wire_qname(pkt->get());
  r.wire_qname.assign(reinterpret_cast<const char*>(wq), (*pkt)->qname_size);
  if ((*pkt)->opt_rr != nullptr) r.edns_payload = knot_edns_get_payload((*pkt)->opt_rr);
  return r;
}

std::variant<Rcode, Question> check_dns_request(const DnsRequest& request) {
  // Has to come first: other opcodes are never parsed, so the next check would answer FORMERR
  // instead of NOTIMP.
  if (request.opcode != KNOT_OPCODE_QUERY) return Rcode::NotImp;
  if (request.qdcount != 1 || !request.parsed || !request.question) return Rcode::FormErr;
  auto c = request.question->rclass;
  if (c != rrclass::kIn && c != rrclass::kAny) return Rcode::Refused;
  return *request.question;
}

std::size_t udp_response_limit(const DnsRequest& request) {
  if (!request.edns_payload) return 512;
  // An offer of 100 gives 512, 900 stays 900 and 4096 gives 1232.
  return std::clamp<std::size_t>(*request.edns_payload, 512, kEdnsPayload);
}

Bytes encode_response(const DnsRequest& request, const ResponseFlags& flags,
                      const DnsAnswer* answer, std::size_t limit) {
  // The lower bound leaves room for the header, the longest question and OPT, 12 + 255 + 4 + 11 =
  // 282 bytes, so these fit whatever the caller passes; the upper one keeps the size within the 16
  // bits writer casts it to.
  limit = std::clamp<std::size_t>(limit, 512, kTcpResponseLimit);
  Bytes buf(limit);
  auto pkt = writer(buf);
  assert(pkt);
  std::uint8_t* w = pkt->wire;
  knot_wire_set_id(w, request.id);
  knot_wire_set_qr(w);
  knot_wire_set_opcode(w, request.opcode);
  if (request.rd) knot_wire_set_rd(w);
  if (request.cd) knot_wire_set_cd(w);
  if (flags.aa) knot_wire_set_aa(w);
  if (flags.ra) knot_wire_set_ra(w);
  auto rcode = static_cast<std::uint16_t>(flags.rcode);
  // The header has four bits for the code; the rest goes into the OPT record below. Code 16 gives
  // 0 here and 16 >> 4 = 1 there, so without EDNS only the low bits are sent.
  knot_wire_set_rcode(w, static_cast<short>(rcode & 0x0f));
  if (request.question && !request.wire_qname.empty()) {
    knot_pkt_put_question(pkt.get(), reinterpret_cast<const knot_dname_t*>(request.wire_qname.data()),
                          request.question->rclass, request.question->type);
  }
  bool edns = request.edns_payload.has_value();
  // Held back before any record is put, so that records cannot use up the OPT record's place: with
  // a limit of 512 they end within the first 501 bytes.
  if (edns) knot_pkt_reserve(pkt.get(), kOptSize);
  if (answer != nullptr) {
    // The && stops at the first section that overflows, so nothing from a later section follows a
    // gap. The library also wants the sections begun in this order.
    bool fits = put_records(pkt.get(), KNOT_ANSWER, answer->answers) &&
                put_records(pkt.get(), KNOT_AUTHORITY, answer->authority) &&
                put_records(pkt.get(), KNOT_ADDITIONAL, answer->additionals);
    if (!fits || answer->truncated) knot_wire_set_tc(pkt->wire);
  }
  if (edns) {
    knot_pkt_reclaim(pkt.get(), kOptSize);
    append_opt(pkt.get(), kEdnsPayload, static_cast<std::uint8_t>(rcode >> 4));
  }
  buf.resize(pkt->size);
  return buf;
}

Result<DnsMessage> decode_message(std::span<const std::uint8_t> wire) {
  auto pkt = parsed(wire);
  if (!pkt) return std::unexpected(pkt.error());
  const knot_pkt_t* p = pkt->get();
  DnsMessage m;
  m.id = knot_wire_get_id(p->wire);
  m.qr = knot_wire_get_qr(p->wire) != 0;
  m.tc = knot_wire_get_tc(p->wire) != 0;
  m.rcode = static_cast<Rcode>(knot_pkt_ext_rcode(p));
  // A response without a usable question still decodes and leaves this empty, so a caller that
  // matches responses to queries must check for it.
  if (auto q = question_of(p)) m.question = std::move(*q);
  m.answers = records_of(p, KNOT_ANSWER);
  m.authority = records_of(p, KNOT_AUTHORITY);
  m.additionals = records_of(p, KNOT_ADDITIONAL);
  return m;
}

Result<Bytes> encode_query(std::uint16_t id, const DnsName& name, std::uint16_t type,
                           std::uint16_t edns_payload) {
  // Sized for the longest name with the OPT record included, so append_opt needs no reserve here.
  Bytes buf(kHeaderSize + kMaxNameWireBytes + 4 + kOptSize);
  auto pkt = writer(buf);
  if (!pkt) return fail("encode DNS query: out of memory");
  knot_wire_set_id(pkt->wire, id);
  knot_wire_set_opcode(pkt->wire, KNOT_OPCODE_QUERY);
  knot_wire_set_rd(pkt->wire);
  std::string qname = name.to_wire();
  int rc = knot_pkt_put_question(pkt.get(), reinterpret_cast<const knot_dname_t*>(qname.data()),
                                 rrclass::kIn, type);
  if (rc != KNOT_EOK) return fail(fmt::format("encode DNS query: {}", knot_strerror(rc)));
  append_opt(pkt.get(), edns_payload, 0);
  buf.resize(pkt->size);
  return buf;
}

}  // namespace qel::dns
