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

namespace qel::dns::fuzz {

// Answers every question with an A record for its name and the SOA of the root.
class EchoBackend : public DnsBackend {
 public:
  bool recursion_available() const override { return true; }
  boost::asio::awaitable<DnsAnswer> handle_request(DnsName name, std::uint16_t type) override {
    auto soa = soa_record(DnsName(), soa_rdata(DnsName(), 1, 1));
    if (type == rrtype::kA) co_return answer_with_records({DnsRecord{name, rrtype::kA, rrclass::kIn, 5, "\x0a\x00\x00\x01"}}, {});
    co_return answer_no_data(std::move(soa));
  }
};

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
  EchoBackend backend;
  for (auto transport : {Transport::Udp, Transport::Tcp}) {
    boost::asio::io_context io;
    std::optional<Bytes> response;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, handle_dns_request(backend, Bytes(input.begin(), input.end()), transport),
                          [&](std::exception_ptr e, std::optional<Bytes> r) {
                            failure = e;
                            response = std::move(r);
                          });
    io.run();
    if (failure) return "the request handler threw";
    if (auto broken = check_response(input, response, transport)) return broken;
  }
  return std::nullopt;
}

}  // namespace qel::dns::fuzz
