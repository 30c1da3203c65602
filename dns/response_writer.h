// Writes a response straight into a fixed buffer: the header and question of a Query, then
// records section by section, each owner name a compression pointer to a name already in the
// message. Once a record does not fit, TC is set and every later record is left out, so an
// answer costs no more than what fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "dns/query.h"
#include "dns/record.h"

namespace qel::dns {

class ResponseWriter {
 public:
  enum class Section { Answer, Authority, Additional };

  // Starts the response to `query` in `buffer`, whose size is the most the client takes (512
  // at least): the header (ID, RD and CD from the query, QR set, RCODE NOERROR) and the
  // question as asked. Room for an OPT record is kept when the query had one.
  ResponseWriter(const Query& query, std::span<std::uint8_t> buffer);

  void set_rcode(Rcode rcode);
  void set_authoritative(bool aa);
  void set_recursion_available(bool ra);

  // Where the question name starts; the offset of the zone that is the question name's last
  // `zone_labels` labels.
  static constexpr std::uint16_t kQuestionName = 12;
  std::uint16_t question_suffix(std::size_t zone_labels) const;

  // Records in section order. Each returns false, and writes nothing, when the record does not
  // fit (or an earlier one did not): TC is then set.
  // An A or AAAA record (`address` of 4 or 16 bytes) owned by the name at `owner`.
  bool address(Section section, std::uint16_t owner, std::uint32_t ttl,
               std::span<const std::uint8_t> address);
  // The SOA record of the zone at `zone`, whose name takes `zone_size` bytes in wire form:
  // MNAME "ns" and RNAME "hostmaster" under the zone (the zone itself where the name would be
  // too long), the serial, and the timer for every timer and the TTL.
  bool soa(Section section, std::uint16_t zone, std::size_t zone_size, std::uint32_t serial,
           std::uint32_t timer);
  // The same owned by `label` under the zone `zone` (in wire form), written out in full.
  bool address(Section section, std::string_view label, std::span<const std::uint8_t> zone,
               std::uint32_t ttl, std::span<const std::uint8_t> address);
  // An answer SRV record owned by the question name whose target is `label` under the zone
  // `zone` (in wire form), written out in full (SRV targets are never compressed). The
  // target's offset, for the owner of its address record; 0 when the record did not fit.
  std::size_t srv(std::uint32_t ttl, std::uint16_t priority, std::uint16_t weight,
                  std::uint16_t port, std::string_view label, std::span<const std::uint8_t> zone);
  // Offsets a compression pointer can reach.
  static constexpr std::size_t kPointerReach = 0x4000;

  bool truncated() const { return truncated_; }
  // Adds the OPT record when the query had one; the response's size.
  std::size_t finish();

 private:
  bool begin(Section section, std::size_t size);
  void put_u16(std::uint16_t v);
  void put_u32(std::uint32_t v);
  void put_pointer(std::uint16_t offset);
  void put_name(std::string_view label, std::span<const std::uint8_t> zone);
  void put_address(Section section, std::span<const std::uint8_t> address);
  void put_record_tail(std::uint16_t type, std::uint32_t ttl, std::uint16_t rdlength);
  void count(Section section);

  std::span<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t limit_ = 0;  // for records: the buffer less the OPT record's room
  std::size_t qname_size_ = 0;
  const Query& query_;
  bool truncated_ = false;
  bool edns_ = false;
  Rcode rcode_ = Rcode::NoError;
};

}  // namespace qel::dns
