/*
 * Tries the server in the order of a real connection: resolve, connect, then the TLS handshake for
 * a TLS target. The first step to fail ends the check with an error that names the step and the
 * host. The socket and TLS stream are local to the coroutine, so every way out closes the
 * connection.
 */
#include "agent/server/transport/connect_check.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/server/transport/tls_roots.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Hands errors back as the first tuple element instead of throwing, so each step can add its own
// context.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<Result<void>> check_connection(const ServerTarget& target) {
  auto hp = split_authority(target.authority, target.use_tls ? 443 : 80);
  if (!hp) co_return std::unexpected(hp.error());
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(hp->host, std::to_string(hp->port), kUse);
  if (rec) co_return fail("resolve " + hp->host_field + ": " + rec.message());
  tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, kUse);
  if (cec) co_return fail("connect " + hp->host_field + ": " + cec.message());
  if (!target.use_tls) co_return Result<void>{};

  auto roots = os_root_certificates();
  if (!roots) co_return std::unexpected(roots.error());
  asio::ssl::context context(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context.add_certificate_authority(asio::buffer(*roots), ec);
  context.set_verify_mode(asio::ssl::verify_peer);
  // ALPN's wire form puts a length byte before each name, here 2 for "h2".
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(context.native_handle(), kAlpn, sizeof kAlpn);
  asio::ssl::stream<tcp::socket> tls(std::move(socket), context);
  boost::system::error_code not_ip;
  asio::ip::make_address(hp->host, not_ip);
  // The server name extension carries DNS names only, so it is left out when the host parses as an
  // IP address.
  if (not_ip) SSL_set_tlsext_host_name(tls.native_handle(), hp->host.c_str());
  // Chain verification alone would accept a certificate issued for another host; this adds the
  // name match.
  tls.set_verify_callback(asio::ssl::host_name_verification(hp->host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kUse);
  if (hec) co_return fail("tls handshake with " + hp->host_field + ": " + hec.message());
  const unsigned char* selected = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(tls.native_handle(), &selected, &length);
  // A handshake can succeed with no protocol agreed; the pointer is then null and the empty view
  // fails the comparison.
  if (std::string_view(reinterpret_cast<const char*>(selected), selected ? length : 0) != "h2") {
    co_return fail("tls handshake with " + hp->host_field + ": server did not select h2");
  }
  co_return Result<void>{};
}

}  // namespace qel::agent
