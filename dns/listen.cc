#include "dns/listen.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>

#include "dns/backend.h"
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
    auto local = udp_sock->local_endpoint(ec);
    if (ec) return std::unexpected(bind_error(ec));
    auto acc = bind_tcp(ex, tcp::endpoint(local.address(), local.port()));
    if (acc) return DnsSockets{std::move(*udp_sock), std::move(*acc), local};
    // The UDP socket closes as it goes out of scope, before the next attempt binds.
    if (acc.error() != asio::error::address_in_use || address.port() != 0)
      return std::unexpected(bind_error(acc.error()));
    last_in_use = acc.error();
  }
  return std::unexpected(bind_error(last_in_use));
}

asio::awaitable<void> run_dns_listener(DnsServer server, rt::CancellationToken token,
                                       std::string label) {
  using namespace asio::experimental::awaitable_operators;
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
    co_await server.shutdown_gracefully();
  }
}

namespace {

Bytes encode_answer(DnsBackend& backend, const DnsRequest& request, const DnsAnswer& answer,
                    std::size_t limit) {
  // RA is read once the answer is ready.
  ResponseFlags flags{.rcode = answer.rcode, .aa = answer.authoritative,
                      .ra = backend.recursion_available()};
  return encode_response(request, flags, &answer, limit);
}

}  // namespace

PreparedResponse prepare_dns_response(DnsBackend& backend, std::span<const std::uint8_t> request,
                                      Transport transport) {
  auto req = parse_dns_request(request);
  if (!req || req->qr) return std::optional<Bytes>();
  std::size_t limit = transport == Transport::Udp ? udp_response_limit(*req) : kTcpResponseLimit;
  auto checked = check_dns_request(*req);
  if (auto* code = std::get_if<Rcode>(&checked))
    return std::optional<Bytes>(encode_response(*req, ResponseFlags{.rcode = *code}, nullptr, limit));
  std::optional<DnsAnswer> answer;
  try {
    answer = backend.answer_now(req->question->name, req->question->type);
  } catch (const std::exception&) {
    answer = answer_code(Rcode::ServFail);
  }
  if (answer) return std::optional<Bytes>(encode_answer(backend, *req, *answer, limit));
  return DeferredRequest{std::move(*req), limit};
}

asio::awaitable<Bytes> finish_dns_request(DnsBackend& backend, DeferredRequest deferred) {
  const auto& question = *deferred.request.question;
  DnsAnswer answer;
  bool failed = false;
  try {
    answer = co_await backend.handle_request(question.name, question.type);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) answer = answer_code(Rcode::ServFail);
  co_return encode_answer(backend, deferred.request, answer, deferred.limit);
}

asio::awaitable<std::optional<Bytes>> handle_dns_request(DnsBackend& backend, Bytes request,
                                                         Transport transport) {
  auto prepared = prepare_dns_response(backend, request, transport);
  if (auto* done = std::get_if<std::optional<Bytes>>(&prepared)) co_return std::move(*done);
  co_return co_await finish_dns_request(backend, std::get<DeferredRequest>(std::move(prepared)));
}

}  // namespace qel::dns
