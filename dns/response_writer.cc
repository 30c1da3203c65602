/*
 * Encodes a DNS response in place, with pos_ as the next free byte and limit_ as the end of the
 * space for records. Each record method works out its full size, asks begin for that room, writes
 * the fields and then raises its section's header counter. The put helpers check no bounds
 * themselves, so they rely on begin having agreed to the exact size. Records land in call order,
 * so callers must go through the sections in order and call finish last to get the size.
 */
#include "dns/response_writer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace qel::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kOptSize = 11;
constexpr std::size_t kRecordHead = 2 + 2 + 2 + 4 + 2;  // pointer owner, type, class, TTL, RDLENGTH
constexpr std::string_view kMname = "ns";
constexpr std::string_view kRname = "hostmaster";

}  // namespace

// Keeps a reference to the query, which must outlive the writer because question_suffix reads it
// later. A 512-byte buffer has room to spare: header 12, name at most 255, type and class 4, and
// OPT 11 make 282.
ResponseWriter::ResponseWriter(const Query& query, std::span<std::uint8_t> buffer)
    : buf_(buffer), query_(query) {
  assert(buffer.size() >= 512);
  edns_ = query.edns_payload.has_value();
  qname_size_ = query.wire_qname.size();
  std::uint8_t* w = buf_.data();
  // Clears whatever the buffer held before; count adds to the section counters and needs them to
  // start at zero.
  std::memset(w, 0, kHeaderSize);
  w[0] = static_cast<std::uint8_t>(query.id >> 8);
  w[1] = static_cast<std::uint8_t>(query.id);
  w[2] = 0x80 | (query.rd ? 0x01 : 0);  // QR, OPCODE QUERY
  w[3] = query.cd ? 0x10 : 0;
  w[5] = 1;  // QDCOUNT
  pos_ = kHeaderSize;
  std::memcpy(w + pos_, query.wire_qname.data(), qname_size_);
  pos_ += qname_size_;
  put_u16(query.type);
  put_u16(query.rclass);
  // Holding the OPT bytes back here lets finish write them without a check, even after truncation.
  // With 512 bytes, records must end by byte 501.
  limit_ = buf_.size() - (edns_ ? kOptSize : 0);
}

// Only the low four bits fit in the header. finish puts the higher ones in the OPT record, so the
// code must be set before that call.
void ResponseWriter::set_rcode(Rcode rcode) {
  rcode_ = rcode;
  buf_[3] = static_cast<std::uint8_t>((buf_[3] & 0xf0) | (static_cast<std::uint16_t>(rcode) & 0x0f));
}

void ResponseWriter::set_authoritative(bool aa) {
  buf_[2] = static_cast<std::uint8_t>(aa ? (buf_[2] | 0x04) : (buf_[2] & ~0x04));
}

void ResponseWriter::set_recursion_available(bool ra) {
  buf_[3] = static_cast<std::uint8_t>(ra ? (buf_[3] | 0x80) : (buf_[3] & ~0x80));
}

std::uint16_t ResponseWriter::question_suffix(std::size_t zone_labels) const {
  const auto& name = query_.name;
  assert(zone_labels <= name.label_count());
  // Adds the header's 12 bytes to the offset within the name. For "a.b.example" and one zone
  // label, 4 bytes precede "example", so the result is 16.
  return static_cast<std::uint16_t>(kQuestionName + name.offset(name.label_count() - zone_labels));
}

void ResponseWriter::put_u16(std::uint16_t v) {
  buf_[pos_++] = static_cast<std::uint8_t>(v >> 8);
  buf_[pos_++] = static_cast<std::uint8_t>(v);
}

void ResponseWriter::put_u32(std::uint32_t v) {
  put_u16(static_cast<std::uint16_t>(v >> 16));
  put_u16(static_cast<std::uint16_t>(v));
}

// The two top bits mark a pointer, leaving 14 for the offset, which must therefore be below
// kPointerReach. Offset 12 is written as c0 0c.
void ResponseWriter::put_pointer(std::uint16_t offset) { put_u16(0xc000 | offset); }

// The zone bytes bring their own terminating zero, so none is added. The label's length must fit
// the 63-byte limit, as a larger length byte would not read as a plain label.
void ResponseWriter::put_name(std::string_view label, std::span<const std::uint8_t> zone) {
  buf_[pos_++] = static_cast<std::uint8_t>(label.size());
  std::memcpy(buf_.data() + pos_, label.data(), label.size());
  pos_ += label.size();
  std::memcpy(buf_.data() + pos_, zone.data(), zone.size());
  pos_ += zone.size();
}

// Type, class IN, TTL and RDLENGTH, after the owner.
void ResponseWriter::put_record_tail(std::uint16_t type, std::uint32_t ttl, std::uint16_t rdlength) {
  put_u16(type);
  put_u16(rrclass::kIn);
  put_u32(ttl);
  put_u16(rdlength);
}

bool ResponseWriter::begin(Section section, std::size_t size) {
  (void)section;
  // Truncation is sticky: a small record is refused after a larger one failed, even if it would
  // fit. Testing limit_ < pos_ first keeps the unsigned subtraction from wrapping.
  if (truncated_ || limit_ < pos_ || limit_ - pos_ < size) {
    truncated_ = true;
    buf_[2] |= 0x02;  // TC
    return false;
  }
  return true;
}

void ResponseWriter::count(Section section) {
  // The counters for answer, authority and additional records are big-endian pairs at bytes 6, 8
  // and 10 of the header.
  const std::size_t at = section == Section::Answer ? 6 : section == Section::Authority ? 8 : 10;
  const auto n = static_cast<std::uint16_t>(((buf_[at] << 8) | buf_[at + 1]) + 1);
  buf_[at] = static_cast<std::uint8_t>(n >> 8);
  buf_[at + 1] = static_cast<std::uint8_t>(n);
}

void ResponseWriter::put_address(Section section, std::span<const std::uint8_t> address) {
  std::memcpy(buf_.data() + pos_, address.data(), address.size());
  pos_ += address.size();
  count(section);
}

bool ResponseWriter::address(Section section, std::uint16_t owner, std::uint32_t ttl,
                             std::span<const std::uint8_t> address) {
  assert(address.size() == 4 || address.size() == 16);
  if (!begin(section, kRecordHead + address.size())) return false;
  put_pointer(owner);
  put_record_tail(address.size() == 4 ? rrtype::kA : rrtype::kAaaa, ttl,
                  static_cast<std::uint16_t>(address.size()));
  put_address(section, address);
  return true;
}

bool ResponseWriter::address(Section section, std::string_view label,
                             std::span<const std::uint8_t> zone, std::uint32_t ttl,
                             std::span<const std::uint8_t> address) {
  assert(address.size() == 4 || address.size() == 16);
  // The 2-byte pointer gives way to a length byte, the label and the zone. Label "web", the 9-byte
  // zone "example." and an IPv4 address need 10 + 1 + 3 + 9 + 4 = 27 bytes.
  if (!begin(section, kRecordHead - 2 + 1 + label.size() + zone.size() + address.size())) return false;
  put_name(label, zone);
  put_record_tail(address.size() == 4 ? rrtype::kA : rrtype::kAaaa, ttl,
                  static_cast<std::uint16_t>(address.size()));
  put_address(section, address);
  return true;
}

bool ResponseWriter::soa(Section section, std::uint16_t zone, std::size_t zone_size,
                         std::uint32_t serial, std::uint32_t timer) {
  // "ns" and "hostmaster" joined to the zone, or the zone alone when that name is too long.
  const bool mname_joined = zone_size + 1 + kMname.size() <= kMaxNameWireBytes;
  // "hostmaster" adds 11 bytes and "ns" only 3, so for zones of 245 to 252 bytes just MNAME is
  // joined.
  const bool rname_joined = zone_size + 1 + kRname.size() <= kMaxNameWireBytes;
  // The root is its one zero byte; a pointer to it is no name to some readers.
  const bool root = zone_size == 1;
  const std::size_t ref = root ? 1 : 2;
  // The final 20 bytes are the serial and four timers. For "example." this gives 3 + 2 + 11 + 2 +
  // 20 = 38; for the root, 3 + 1 + 11 + 1 + 20 = 36.
  const std::size_t rdlength = (mname_joined ? 1 + kMname.size() : 0) + ref +
                               (rname_joined ? 1 + kRname.size() : 0) + ref + 20;
  if (!begin(section, kRecordHead - 2 + ref + rdlength)) return false;
  // Used for the owner and to end both names, so its output must match the ref bytes counted
  // above.
  auto put_zone = [&] {
    if (root) {
      buf_[pos_++] = 0;
    } else {
      put_pointer(zone);
    }
  };
  put_zone();
  put_record_tail(rrtype::kSoa, timer, static_cast<std::uint16_t>(rdlength));
  for (auto [joined, label] : {std::pair{mname_joined, kMname}, std::pair{rname_joined, kRname}}) {
    if (joined) {
      buf_[pos_++] = static_cast<std::uint8_t>(label.size());
      std::memcpy(buf_.data() + pos_, label.data(), label.size());
      pos_ += label.size();
    }
    put_zone();
  }
  put_u32(serial);
  for (int i = 0; i < 4; ++i) put_u32(timer);
  count(section);
  return true;
}

std::size_t ResponseWriter::srv(std::uint32_t ttl, std::uint16_t priority, std::uint16_t weight,
                                std::uint16_t port, std::string_view label,
                                std::span<const std::uint8_t> zone) {
  assert(!label.empty() && label.size() <= kMaxLabelBytes);
  const std::size_t rdlength = 6 + 1 + label.size() + zone.size();
  // Zero cannot be mistaken for a target offset, since the header and question always come first.
  if (!begin(Section::Answer, kRecordHead + rdlength)) return 0;
  put_pointer(kQuestionName);
  put_record_tail(rrtype::kSrv, ttl, static_cast<std::uint16_t>(rdlength));
  put_u16(priority);
  put_u16(weight);
  put_u16(port);
  // Taken before the name is written, so that a later address record can point to it as owner. The
  // caller must check it against kPointerReach first.
  const std::size_t target = pos_;
  put_name(label, zone);
  count(Section::Answer);
  return target;
}

std::size_t ResponseWriter::finish() {
  if (edns_) {
    std::uint8_t* p = buf_.data() + pos_;
    p[0] = 0;  // the root
    p[1] = 0;
    p[2] = rrtype::kOpt;
    p[3] = static_cast<std::uint8_t>(kEdnsPayload >> 8);
    p[4] = static_cast<std::uint8_t>(kEdnsPayload & 0xff);
    p[5] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(rcode_) >> 4);  // extended RCODE
    std::memset(p + 6, 0, 5);  // version 0, DO clear, no options
    pos_ += kOptSize;
    count(Section::Additional);
    // A second call adds no further OPT record and returns the same size.
    edns_ = false;
  }
  return pos_;
}

}  // namespace qel::dns
