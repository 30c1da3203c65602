// Runs one input through everything the DNS library does with outside bytes: the listener's
// request handling over UDP and TCP (parsing, screening, the backend's answer, response
// encoding) and the decoding of an upstream's response. Shared by the randomized test and
// the libFuzzer target.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "dns/backend.h"
#include "dns/listen.h"
#include "dns/message.h"
#include "dns/query.h"
#include "dns/response_writer.h"

namespace qel::dns::fuzz {

// Answers an A question with an A record for its name, any other with the SOA of the root:
// written in place when `at_once`, else as a DnsAnswer the wire library encodes.
class EchoBackend : public DnsBackend {
 public:
  explicit EchoBackend(bool at_once = false) : at_once_(at_once) {}
  bool recursion_available() const override { return true; }
  boost::asio::awaitable<DnsAnswer> handle_request(DnsName name, std::uint16_t type) override {
    auto soa = soa_record(DnsName(), soa_rdata(DnsName(), 1, 1));
    if (type == rrtype::kA)
      co_return answer_with_records({DnsRecord{name, rrtype::kA, rrclass::kIn, 5, std::string("\x0a\x00\x00\x01", 4)}}, {});
    co_return answer_no_data(std::move(soa));
  }
  bool answer_now(const Query& query, ResponseWriter& out) override {
    if (!at_once_) return false;
    out.set_authoritative(true);
    if (query.type == rrtype::kA) {
      const std::uint8_t address[] = {10, 0, 0, 1};
      out.address(ResponseWriter::Section::Answer, ResponseWriter::kQuestionName, 5, address);
    } else {
      out.soa(ResponseWriter::Section::Authority, out.question_suffix(0), 1, 1, 1);
    }
    return true;
  }

 private:
  bool at_once_;
};

// What both readings of a request must agree on, when the fast one reads it at all.
inline std::optional<std::string> check_readings(std::span<const std::uint8_t> input) {
  Query quick;
  if (!read_query(input, quick)) return std::nullopt;
  auto general = parse_dns_request(input);
  if (!general || !general->parsed || !general->question) return "read_query read what the wire library refuses";
  const auto& q = *general->question;
  if (general->id != quick.id || general->rd != quick.rd || general->cd != quick.cd ||
      general->opcode != 0 || general->qr || general->qdcount != 1)
    return "read_query reads another header";
  if (q.name.labels() != quick.name.to_name().labels() || q.type != quick.type || q.rclass != quick.rclass)
    return "read_query reads another question";
  if (general->wire_qname != std::string(quick.wire_qname.begin(), quick.wire_qname.end()))
    return "read_query keeps another question name";
  if (general->edns_payload != quick.edns_payload) return "read_query reads another EDNS payload";
  return std::nullopt;
}

// The two answers of EchoBackend, written in place and encoded by the wire library, must decode
// alike.
inline std::optional<std::string> check_same_answer(const std::optional<Bytes>& in_place,
                                                    const std::optional<Bytes>& encoded) {
  if (in_place.has_value() != encoded.has_value()) return "one way answered, the other not";
  if (!in_place) return std::nullopt;
  auto a = decode_message(*in_place);
  auto b = decode_message(*encoded);
  if (a.has_value() != b.has_value()) return "one answer decodes, the other not";
  if (!a) return std::nullopt;
  auto same = [](const std::vector<DnsRecord>& x, const std::vector<DnsRecord>& y) {
    return x == y;  // owners compare without regard to case
  };
  if ((*in_place)[2] != (*encoded)[2] || (*in_place)[3] != (*encoded)[3])
    return "header flags differ: " + std::to_string((*in_place)[2]) + "," + std::to_string((*in_place)[3]) +
           " against " + std::to_string((*encoded)[2]) + "," + std::to_string((*encoded)[3]);
  if (a->rcode != b->rcode || a->tc != b->tc || !same(a->answers, b->answers) ||
      !same(a->authority, b->authority) || !same(a->additionals, b->additionals))
    return "answers written in place and encoded differ";
  return std::nullopt;
}

// What the listener sent for `input`, checked against what every response must be; the text
// of the first broken rule, or none.
inline std::optional<std::string> check_response(std::span<const std::uint8_t> input,
                                                 const std::optional<Bytes>& response,
                                                 Transport transport) {
  auto request = parse_dns_request(input);
  if (!request || request->qr) {
    if (response) return "answered a message without a request header, or a response";
    return std::nullopt;
  }
  if (!response) return "no response to a request";
  auto limit = transport == Transport::Udp ? udp_response_limit(*request) : kTcpResponseLimit;
  if (limit < 512 || limit > kTcpResponseLimit) return "response limit out of range";
  if (response->size() > limit) return "response larger than the client takes";
  if (response->size() < 12) return "response shorter than a header";
  const auto& r = *response;
  if (((r[0] << 8) | r[1]) != request->id) return "response ID differs from the request's";
  if ((r[2] & 0x80) == 0) return "response without QR";
  if (((r[2] >> 3) & 0x0f) != request->opcode) return "response OPCODE differs from the request's";
  if (request->parsed && request->opcode == 0 && request->question && !decode_message(r))
    return "response to a screened-in request does not decode";
  return std::nullopt;
}

inline std::optional<std::string> exercise_request_path(std::span<const std::uint8_t> input) {
  (void)decode_message(input);  // an upstream's response is outside input too
  if (auto broken = check_readings(input)) return broken;
  for (auto transport : {Transport::Udp, Transport::Tcp}) {
    std::optional<Bytes> responses[2];
    for (bool at_once : {false, true}) {
      EchoBackend backend(at_once);
      boost::asio::io_context io;
      std::exception_ptr failure;
      boost::asio::co_spawn(io, handle_dns_request(backend, Bytes(input.begin(), input.end()), transport),
                            [&](std::exception_ptr e, std::optional<Bytes> r) {
                              failure = e;
                              responses[at_once] = std::move(r);
                            });
      io.run();
      if (failure) return "the request handler threw";
      if (auto broken = check_response(input, responses[at_once], transport)) return broken;
    }
    if (auto broken = check_same_answer(responses[1], responses[0])) return broken;
  }
  return std::nullopt;
}

}  // namespace qel::dns::fuzz
