// The DNS message codec: requests the listener receives, the responses it sends, and the
// queries and responses of forwarding. The wire library stays inside message.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dns/name.h"
#include "dns/record.h"
#include "rt/result.h"

namespace qel::dns {

using Bytes = std::vector<std::uint8_t>;

struct Question {
  DnsName name;  // ASCII lower case
  std::uint16_t type = 0;
  std::uint16_t rclass = rrclass::kIn;
};

// A request as the listener sees it: the header always, the question and the client's EDNS
// payload size when the message parsed.
struct DnsRequest {
  std::uint16_t id = 0;
  std::uint8_t opcode = 0;
  bool qr = false;
  bool rd = false;
  bool cd = false;
  std::uint16_t qdcount = 0;
  bool parsed = false;                      // false: header only (malformed or not parsed)
  std::optional<Question> question;         // when parsed with exactly one question
  std::string wire_qname;                   // the question name as sent (case kept)
  std::optional<std::uint16_t> edns_payload;  // present when the request carried OPT
};

// Reads the header and, for a standard query with one question, the whole message. Fails only
// when not even a header is there: such datagrams get no answer.
Result<DnsRequest> parse_dns_request(std::span<const std::uint8_t> wire);

// The screening: OPCODE other than QUERY gives NOTIMP, a question count other than one (or a
// message that did not parse) FORMERR, a class other than IN or ANY REFUSED; otherwise the
// question.
std::variant<Rcode, Question> check_dns_request(const DnsRequest& request);

// The EDNS payload size this system offers and asks for: the largest DNS message it sends
// over UDP.
inline constexpr std::uint16_t kEdnsPayload = 1232;

// Largest response the client takes over UDP: 512 without EDNS, else its advertised size
// within [512, kEdnsPayload].
std::size_t udp_response_limit(const DnsRequest& request);
inline constexpr std::size_t kTcpResponseLimit = 65535;

// The response header fields the listener decides; ID, OPCODE, RD and CD come from the request.
struct ResponseFlags {
  Rcode rcode = Rcode::NoError;
  bool aa = false;
  bool ra = false;
};

// Encodes a response of at most `limit` bytes: the request's question (when it had one), the
// sections of `answer` (none for an error response) and an OPT record when the request had
// one. Records that do not fit are left out and TC is set.
Bytes encode_response(const DnsRequest& request, const ResponseFlags& flags,
                      const DnsAnswer* answer, std::size_t limit);

// A decoded message (an upstream's response).
struct DnsMessage {
  std::uint16_t id = 0;
  bool qr = false;
  bool tc = false;
  Rcode rcode = Rcode::NoError;  // with the EDNS extension bits
  std::optional<Question> question;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authority;
  std::vector<DnsRecord> additionals;  // without OPT
};

Result<DnsMessage> decode_message(std::span<const std::uint8_t> wire);

// A recursive query (RD set) for one question of class IN with an EDNS OPT record (version
// 0, DO clear) advertising `edns_payload`.
Result<Bytes> encode_query(std::uint16_t id, const DnsName& name, std::uint16_t type,
                           std::uint16_t edns_payload);

}  // namespace qel::dns
