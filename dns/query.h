// The usual shape of a DNS request read without the wire library: a standard query with one
// question whose name is not compressed, nothing else but an optional EDNS OPT record. The
// listener answers most requests from this form without allocating; every other request goes
// through parse_dns_request, which reads the same fields from the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "dns/message.h"
#include "dns/wire_name.h"

namespace qel::dns {

struct Query {
  std::uint16_t id = 0;
  bool rd = false;
  bool cd = false;
  WireName name;                              // lower case
  std::span<const std::uint8_t> wire_qname;   // the name as sent, case kept (in the request)
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;
  std::optional<std::uint16_t> edns_payload;  // present when the request carried OPT

  // The same request in the general form.
  DnsRequest to_request() const;
};

// Reads `wire` when it has exactly that shape (OPCODE QUERY, QR clear, one question, no answer
// or authority records, at most one additional record which is a well-formed OPT owned by the
// root, nothing after it); false otherwise. Every request it reads, parse_dns_request reads
// alike.
bool read_query(std::span<const std::uint8_t> wire, Query& out);

// Largest response the client takes over UDP: as udp_response_limit.
std::size_t udp_response_limit(const Query& query);

}  // namespace qel::dns
