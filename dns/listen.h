// The DNS listener: binding its sockets, running its server until cancellation, and the
// handling of one request (screening, the backend's answer, the response header).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "dns/message.h"
#include "rt/cancel.h"
#include "rt/result.h"

namespace qel::dns {

class DnsBackend;
class DnsServer;

struct DnsSockets {
  boost::asio::ip::udp::socket udp;
  boost::asio::ip::tcp::acceptor tcp;
  boost::asio::ip::udp::endpoint local;  // the UDP socket's local address, shared by TCP
};

// Binds a TCP listener; the seam tests use to make the TCP side fail.
using TcpBound = std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code>;
using TcpBinder = std::function<TcpBound(const boost::asio::any_io_executor&,
                                         const boost::asio::ip::tcp::endpoint&)>;
TcpBound bind_tcp_listener(const boost::asio::any_io_executor& ex,
                           const boost::asio::ip::tcp::endpoint& at);

inline constexpr int kPortZeroAttempts = 16;

// UDP, then TCP on the UDP socket's local address. A fixed port gets one attempt. Port 0 gets
// up to 16: a TCP bind that finds the chosen port in use closes the UDP socket and starts
// again; any other failure is returned at once, and after 16 the last address-in-use error.
Result<DnsSockets> bind_dns_sockets(const boost::asio::any_io_executor& ex,
                                    const boost::asio::ip::udp::endpoint& address,
                                    const TcpBinder& bind_tcp = bind_tcp_listener);

// Runs until the token fires (then shuts the server down gracefully; a shutdown error is
// logged at debug level as "<label> shutdown") or the server fails on its own (a warning
// "<label> stopped"). Nobody awaits it.
boost::asio::awaitable<void> run_dns_listener(DnsServer server, rt::CancellationToken token,
                                              std::string label);

enum class Transport { Udp, Tcp };

// The largest response sent over UDP, whatever the client offers.
inline constexpr std::size_t kUdpResponseMax = kEdnsPayload;

// Answers one request: nothing for a message without a full header or with QR set (never
// answer a response), an error response for a request the screening refuses, else the
// backend's answer under a header with the request's ID, OPCODE, RD and CD, QR set, RCODE and
// AA from the answer and RA from the backend. Over UDP the response fits the client's size.
// A backend that throws gives SERVFAIL and an error event, at most one a second.
boost::asio::awaitable<std::optional<Bytes>> handle_dns_request(DnsBackend& backend, Bytes request,
                                                                Transport transport);

// A screened-in request whose answer the backend cannot give at once.
struct DeferredRequest {
  DnsRequest request;
  std::size_t limit = 0;  // the largest response the client takes
};
// What handle_dns_request does without waiting: a response of `written` bytes at the start of
// the caller's buffer, or the request whose answer finish_dns_request awaits, or (neither)
// nothing to send.
struct PreparedResponse {
  std::size_t written = 0;
  std::optional<DeferredRequest> deferred;
};
// `out` holds the largest response of the transport: kUdpResponseMax bytes over UDP,
// kTcpResponseLimit over TCP. Allocates nothing for a request in the usual shape (see
// read_query) that the backend answers at once.
PreparedResponse prepare_dns_response(DnsBackend& backend, std::span<const std::uint8_t> request,
                                      Transport transport, std::span<std::uint8_t> out);
boost::asio::awaitable<Bytes> finish_dns_request(DnsBackend& backend, DeferredRequest deferred);

// "address:port", an IPv6 address in brackets.
std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep);
// An I/O error's text with the system's error number: "Address already in use (os error 98)".
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace qel::dns
