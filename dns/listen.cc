/*
 * Opens the DNS listener's UDP and TCP sockets, watches over the running server, and turns request
 * bytes into response bytes. A request first meets prepare_dns_response, which either writes the
 * answer into the caller's buffer or hands back a DeferredRequest, for which finish_dns_request
 * then awaits the backend. handle_dns_request runs the two in a row. Both ways turn a
 * std::exception from the backend into SERVFAIL and share one limit on how often that is logged.
 */
#include "dns/listen.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>

#include "dns/backend.h"
#include "dns/query.h"
#include "dns/response_writer.h"
#include "dns/server.h"
#include "log/log.h"

namespace qel::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {
constexpr std::string_view kTarget = "qel_dns::listen";
}

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string io_error_text(const boost::system::error_code& ec) {
  // Only this category holds the operating system's error numbers; Asio's own errors, such as end
  // of file, have values that would mislead as an os error.
  if (ec.category() == boost::system::system_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

TcpBound bind_tcp_listener(const asio::any_io_executor& ex, const tcp::endpoint& at) {
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(at.protocol(), ec);
  if (ec) return std::unexpected(ec);
  // As servers do: a restarted agent rebinds while old connections sit in TIME_WAIT.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return std::unexpected(ec);
  acc.bind(at, ec);
  if (ec) return std::unexpected(ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acc;
}

namespace {

std::expected<udp::socket, boost::system::error_code> bind_udp(const asio::any_io_executor& ex,
                                                               const udp::endpoint& at) {
  // No reuse_address here, unlike the TCP side: a UDP port that another socket holds makes bind
  // fail instead of being shared.
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(at.protocol(), ec);
  if (ec) return std::unexpected(ec);
  sock.bind(at, ec);
  if (ec) return std::unexpected(ec);
  return sock;
}

Error bind_error(const boost::system::error_code& ec) { return Error(io_error_text(ec)); }

}  // namespace

Result<DnsSockets> bind_dns_sockets(const asio::any_io_executor& ex, const udp::endpoint& address,
                                    const TcpBinder& bind_tcp) {
  int attempts = address.port() == 0 ? kPortZeroAttempts : 1;
  boost::system::error_code last_in_use;
  for (int i = 0; i < attempts; ++i) {
    auto udp_sock = bind_udp(ex, address);
    if (!udp_sock) return std::unexpected(bind_error(udp_sock.error()));
    boost::system::error_code ec;
    // For port 0 the system has just picked a port, and only the socket knows it. TCP must bind
    // that very number, because clients retry over TCP on the port they used for UDP.
    auto local = udp_sock->local_endpoint(ec);
    if (ec) return std::unexpected(bind_error(ec));
    auto acc = bind_tcp(ex, tcp::endpoint(local.address(), local.port()));
    if (acc) return DnsSockets{std::move(*udp_sock), std::move(*acc), local};
    // The UDP socket closes as it goes out of scope, before the next attempt binds.
    if (acc.error() != asio::error::address_in_use || address.port() != 0)
      return std::unexpected(bind_error(acc.error()));
    last_in_use = acc.error();
  }
  // Reached only for port 0, after every attempt found its port taken on the TCP side; a fixed
  // port returns from inside the loop, so last_in_use is set here.
  return std::unexpected(bind_error(last_in_use));
}

// Server, token and label are taken by value and live in the coroutine frame: nobody awaits this,
// so references to the caller's objects could dangle while it runs.
asio::awaitable<void> run_dns_listener(DnsServer server, rt::CancellationToken token,
                                       std::string label) {
  using namespace asio::experimental::awaitable_operators;
  // The first side to finish cancels the other, and the index tells which it was: 0 for the token,
  // 1 for the server's own end.
  auto ended = co_await (token.cancelled() || server.wait_ended());
  if (ended.index() == 0) {
    auto r = co_await server.shutdown_gracefully();
    if (!r) QEL_DEBUG(kTarget, label + " shutdown", {"error", r.error()});
    co_return;
  }
  auto& result = std::get<1>(ended);
  if (!result) {
    QEL_WARN(kTarget, label + " stopped", {"error", result.error()});
    // What still serves (the other socket) is released too: a stopped listener stays stopped.
    auto r = co_await server.shutdown_gracefully();
    if (!r) QEL_DEBUG(kTarget, label + " shutdown", {"error", r.error()});
  }
}

namespace {

// A backend that fails on every request must not flood the log: one event a second at most.
void report_backend_failure(std::string_view what) {
  // Half the minimum, because now minus the minimum itself would overflow; half still lies far
  // enough back for the first failure to be logged.
  static std::atomic<std::int64_t> last_ms{std::numeric_limits<std::int64_t>::min() / 2};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t seen = last_ms.load(std::memory_order_relaxed);
  // The exchange lets one thread through when several fail at once; the others find last_ms
  // changed and return. After an event at 5000 ms, a failure at 5400 is dropped and one at 6000 is
  // logged.
  if (now - seen < 1000 || !last_ms.compare_exchange_strong(seen, now)) return;
  QEL_ERROR(kTarget, "DNS backend failed; answered SERVFAIL", {"error", std::string(what)});
}

Bytes encode_answer(DnsBackend& backend, const DnsRequest& request, const DnsAnswer& answer,
                    std::size_t limit) {
  // RA is read once the answer is ready.
  ResponseFlags flags{.rcode = answer.rcode, .aa = answer.authoritative,
                      .ra = backend.recursion_available()};
  return encode_response(request, flags, &answer, limit);
}

// No size check: encode_response stays within the limit it is given, at most 1232 bytes over UDP
// and 65535 over TCP, which is what `out` has to hold.
PreparedResponse copied(std::span<std::uint8_t> out, const Bytes& response) {
  std::memcpy(out.data(), response.data(), response.size());
  return PreparedResponse{.written = response.size(), .deferred = std::nullopt};
}

// The usual shape, answered in place when the backend can.
PreparedResponse prepare_query(DnsBackend& backend, const Query& query, Transport transport,
                               std::span<std::uint8_t> out) {
  const std::size_t limit = transport == Transport::Udp ? udp_response_limit(query) : kTcpResponseLimit;
  ResponseWriter writer(query, out.first(limit));
  if (query.rclass != rrclass::kIn && query.rclass != rrclass::kAny) {
    writer.set_rcode(Rcode::Refused);
    return PreparedResponse{.written = writer.finish(), .deferred = std::nullopt};
  }
  bool answered = false;
  try {
    answered = backend.answer_now(query, writer);
  } catch (const std::exception& e) {
    report_backend_failure(e.what());
    ResponseWriter failed(query, out.first(limit));  // what the backend wrote is dropped
    failed.set_rcode(Rcode::ServFail);
    failed.set_authoritative(true);
    failed.set_recursion_available(backend.recursion_available());
    return PreparedResponse{.written = failed.finish(), .deferred = std::nullopt};
  }
  // The deferred request owns its strings, so it can outlive the received bytes; the limit goes
  // along because finish_dns_request is not told the transport.
  if (!answered) return PreparedResponse{.written = 0, .deferred = DeferredRequest{query.to_request(), limit}};
  writer.set_recursion_available(backend.recursion_available());
  return PreparedResponse{.written = writer.finish(), .deferred = std::nullopt};
}

}  // namespace

PreparedResponse prepare_dns_response(DnsBackend& backend, std::span<const std::uint8_t> request,
                                      Transport transport, std::span<std::uint8_t> out) {
  Query query;
  if (read_query(request, query)) return prepare_query(backend, query, transport, out);
  // Any other shape: the wire library reads it, and the backend answers it on the waiting path.
  auto req = parse_dns_request(request);
  // Neither bytes nor a deferred request means silence. Answering a message with QR set could keep
  // two servers replying to each other.
  if (!req || req->qr) return PreparedResponse{};
  std::size_t limit = transport == Transport::Udp ? udp_response_limit(*req) : kTcpResponseLimit;
  auto checked = check_dns_request(*req);
  if (auto* code = std::get_if<Rcode>(&checked))
    return copied(out, encode_response(*req, ResponseFlags{.rcode = *code}, nullptr, limit));
  return PreparedResponse{.written = 0, .deferred = DeferredRequest{std::move(*req), limit}};
}

asio::awaitable<Bytes> finish_dns_request(DnsBackend& backend, DeferredRequest deferred) {
  // The reference points into the coroutine's own parameter and so holds across the co_await. The
  // question is dereferenced unchecked, so a DeferredRequest must hold one; check_dns_request
  // ensures that for requests from parse_dns_request.
  const auto& question = *deferred.request.question;
  DnsAnswer answer;
  std::optional<std::string> failure;
  try {
    answer = co_await backend.handle_request(question.name, question.type);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    report_backend_failure(*failure);
    answer = answer_code(Rcode::ServFail);
  }
  co_return encode_answer(backend, deferred.request, answer, deferred.limit);
}

asio::awaitable<std::optional<Bytes>> handle_dns_request(DnsBackend& backend, Bytes request,
                                                         Transport transport) {
  Bytes out(transport == Transport::Udp ? kUdpResponseMax : kTcpResponseLimit);
  auto prepared = prepare_dns_response(backend, request, transport, out);
  if (prepared.deferred) co_return co_await finish_dns_request(backend, std::move(*prepared.deferred));
  if (prepared.written == 0) co_return std::nullopt;
  out.resize(prepared.written);
  co_return out;
}

}  // namespace qel::dns
