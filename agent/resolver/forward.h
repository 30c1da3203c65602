// Forwarding of questions no zone answers to the node's earlier name servers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "dns/message.h"
#include "dns/record.h"
#include "rt/result.h"

namespace qel::agent {

struct ForwardLimits {
  std::chrono::steady_clock::duration udp = std::chrono::seconds(2);  // one UDP exchange
  std::chrono::steady_clock::duration tcp = std::chrono::seconds(2);  // the TCP repeat
};

inline constexpr std::uint16_t kForwardEdnsPayload = dns::kEdnsPayload;

// One encoded query and what a genuine response must echo.
struct ForwardedQuery {
  std::uint16_t id = 0;
  dns::Question question;
  dns::Bytes wire;
};

// Asks each upstream in order over UDP (repeating over TCP when the answer is truncated) and
// turns the first response into the answer, whatever its response code. No upstreams: REFUSED;
// nobody answered: SERVFAIL; both authoritative. Never fails.
boost::asio::awaitable<dns::DnsAnswer> forward_query(
    std::vector<boost::asio::ip::udp::endpoint> upstreams, dns::DnsName name, std::uint16_t type,
    ForwardLimits limits = {});

// One UDP exchange. Datagrams that are not a response to this query (another ID, QR clear,
// another question) are discarded; one that does not decode is an error. No time limit of
// its own: the caller bounds it.
boost::asio::awaitable<Result<dns::DnsMessage>> forward_udp(boost::asio::ip::udp::endpoint upstream,
                                                            const ForwardedQuery& query);
// One exchange on a new TCP connection with 2-byte length framing; a reply that does not
// match the query is an error. No time limit of its own.
boost::asio::awaitable<Result<dns::DnsMessage>> forward_tcp(boost::asio::ip::udp::endpoint upstream,
                                                            const ForwardedQuery& query);

}  // namespace qel::agent
