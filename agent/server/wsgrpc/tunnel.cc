// The only translation unit that instantiates the client WebSocket streams (plain and TLS).
#include "agent/server/wsgrpc/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

#include "agent/server/transport/server_url.h"
#include "agent/server/transport/tls_roots.h"
#include "log/log.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

struct TunnelUrl {
  bool tls = false;
  HostPort host_port;
  std::string path;
};

Result<TunnelUrl> parse_tunnel_url(std::string_view url) {
  TunnelUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail("tunnel URL is not ws:// or wss://");
  }
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto hp = split_authority(authority, out.tls ? 443 : 80);
  if (!hp) return std::unexpected(hp.error().prefixed("tunnel URL"));
  out.host_port = std::move(*hp);
  return out;
}

Error error_of(std::string_view step, const boost::system::error_code& ec) {
  return Error(std::string(step) + ": " + ec.message());
}

// Ways in which a connection can end that count as the end of the stream rather than a failure:
// the read side turns them into a zero-byte result and shutdown() into success. stream_truncated
// is a TLS peer that went away without its closing alert.
bool is_end_of_connection(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::errc::not_connected || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::operation_aborted;  // how the stream reports "already closed"
}

// The standard client fields only: no User-Agent.
void strip_extra_fields(websocket::request_type& request) {
  request.erase(http::field::user_agent);
  request.set(http::field::connection, "Upgrade");
}

}  // namespace

// State of one open tunnel. WebSocket delivers whole messages while callers read a byte stream, so
// the rest of the last message waits in `pending` between reads. `ended` belongs to the reading
// side and `close_sent` to the writing side, so the two directions share no flag.
struct TunnelIo::Impl {
  // The TLS context must outlive the stream that uses it.
  std::unique_ptr<asio::ssl::context> tls;
  // The public methods pick the stream by index, 0 for plain and 1 for TLS, so the order of the
  // alternatives matters. The pointer is null until connect_tunnel moves a connected stream in.
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer message;
  std::vector<std::uint8_t> pending;
  std::size_t pending_offset = 0;
  bool ended = false;
  bool close_sent = false;

  // Hands out buffered bytes first and reads a new message only when none are left. With a
  // 16384-byte buffer, a 40000-byte message is returned as 16384, 16384 and 7232 bytes. Zero means
  // the end of the stream, so `buffer` must not be empty.
  template <class Ws>
  asio::awaitable<Result<std::size_t>> read_some(Ws& ws, std::span<std::uint8_t> buffer) {
    for (;;) {
      // An empty message leaves `pending` empty, so the loop reads the next one instead of
      // returning a zero that would look like the end.
      if (pending_offset < pending.size()) {
        std::size_t n = std::min(buffer.size(), pending.size() - pending_offset);
        std::memcpy(buffer.data(), pending.data() + pending_offset, n);
        pending_offset += n;
        co_return n;
      }
      if (ended) co_return 0;
      pending.clear();
      pending_offset = 0;
      message.clear();
      auto [ec, n] = co_await ws.async_read(message, kUse);
      if (ec) {
        // Set for failures too: the error is returned once, and later reads give 0 without
        // touching the stream again. An ordinary end takes the `continue` to reach that same
        // return.
        ended = true;
        if (is_end_of_connection(ec)) continue;
        co_return std::unexpected(error_of("websocket read", ec));
      }
      if (!ws.got_binary()) continue;
      // flat_buffer keeps its content contiguous, so this one pointer and size cover the whole
      // message.
      auto data = message.data();
      auto* bytes = static_cast<const std::uint8_t*>(data.data());
      pending.assign(bytes, bytes + data.size());
    }
  }

  // Sends the buffer as one complete binary message, so success means all of it was written. Beast
  // allows a read alongside a write, but not two writes, or a write and a close, at once; callers
  // must await each before starting the next.
  template <class Ws>
  asio::awaitable<Result<std::size_t>> write(Ws& ws, std::span<const std::uint8_t> buffer) {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(buffer.data(), buffer.size()), kUse);
    if (ec) co_return std::unexpected(error_of("websocket write", ec));
    co_return buffer.size();
  }

  template <class Ws>
  asio::awaitable<Result<void>> shutdown(Ws& ws) {
    if (close_sent) co_return Result<void>{};
    // Set before the wait, so a second call returns success at once and no second close is started
    // on the stream.
    close_sent = true;
    auto [ec] = co_await ws.async_close(websocket::close_reason(), kUse);
    if (ec && !is_end_of_connection(ec)) {
      co_return std::unexpected(error_of("websocket close", ec));
    }
    co_return Result<void>{};
  }
};

TunnelIo::TunnelIo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
TunnelIo::TunnelIo(TunnelIo&&) noexcept = default;
TunnelIo& TunnelIo::operator=(TunnelIo&&) noexcept = default;
TunnelIo::~TunnelIo() = default;

// Only picks the stream type; the work is done in Impl. A moved-from TunnelIo has no Impl and must
// not be used.
asio::awaitable<Result<std::size_t>> TunnelIo::read_some(std::span<std::uint8_t> buffer) {
  auto& impl = *impl_;
  if (auto* plain = std::get_if<0>(&impl.ws)) co_return co_await impl.read_some(**plain, buffer);
  co_return co_await impl.read_some(*std::get<1>(impl.ws), buffer);
}

asio::awaitable<Result<std::size_t>> TunnelIo::write(std::span<const std::uint8_t> buffer) {
  auto& impl = *impl_;
  if (auto* plain = std::get_if<0>(&impl.ws)) co_return co_await impl.write(**plain, buffer);
  co_return co_await impl.write(*std::get<1>(impl.ws), buffer);
}

asio::awaitable<Result<void>> TunnelIo::shutdown() {
  auto& impl = *impl_;
  if (auto* plain = std::get_if<0>(&impl.ws)) co_return co_await impl.shutdown(**plain);
  co_return co_await impl.shutdown(*std::get<1>(impl.ws));
}

namespace {

asio::awaitable<Result<void>> connect_tcp(beast::tcp_stream& stream, const HostPort& hp) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // The lookup takes the host without brackets, as an IPv6 literal needs, while the error texts
  // show the authority as it was written.
  auto [rec, results] = co_await resolver.async_resolve(hp.host, std::to_string(hp.port), kUse);
  if (rec) co_return std::unexpected(error_of("resolve " + hp.host_field, rec));
  if (results.empty()) co_return fail("resolve " + hp.host_field + ": could not resolve to any address");
  // Given the whole result list, async_connect tries the addresses in turn until one accepts.
  auto [cec, endpoint] = co_await stream.async_connect(results, kUse);
  if (cec) co_return std::unexpected(error_of("connect " + hp.host_field, cec));
  co_return Result<void>{};
}

template <class Ws>
asio::awaitable<Result<void>> handshake(Ws& ws, const TunnelUrl& url) {
  // The decorator changes the upgrade request while it is being built, so it must be set before
  // the handshake starts.
  ws.set_option(websocket::stream_base::decorator(strip_extra_fields));
  websocket::response_type response;
  // The Host field is sent as written in the URL, with a port only if one was given. `response` is
  // kept so that a refusal can be reported with its HTTP status.
  auto [ec] = co_await ws.async_handshake(response, url.host_port.host_field, url.path, kUse);
  if (ec == websocket::error::upgrade_declined) {
    co_return fail("websocket handshake: server answered HTTP " +
                   std::to_string(response.result_int()) + " instead of 101");
  }
  if (ec) co_return std::unexpected(error_of("websocket handshake", ec));
  co_return Result<void>{};
}

}  // namespace

// Opens the layers from the bottom up: TCP, then TLS for "wss", then the WebSocket upgrade. The
// stream moves into `impl` only after the last step, so a returned TunnelIo holds an open
// connection. The URL is taken by value because the coroutine may outlive the caller's string.
asio::awaitable<Result<TunnelIo>> connect_tunnel(std::string url_text) {
  auto url = parse_tunnel_url(url_text);
  if (!url) co_return std::unexpected(url.error());
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<TunnelIo::Impl>();
  if (!url->tls) {
    auto ws = std::make_unique<PlainWs>(executor);
    if (auto r = co_await connect_tcp(beast::get_lowest_layer(*ws), url->host_port); !r) {
      co_return std::unexpected(r.error());
    }
    if (auto r = co_await handshake(*ws, *url); !r) co_return std::unexpected(r.error());
    impl->ws = std::move(ws);
    co_return TunnelIo(std::move(impl));
  }

  // Read before connecting, so an unusable bundle fails without any network traffic.
  auto roots = os_root_certificates();
  if (!roots) co_return std::unexpected(roots.error());
  impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  impl->tls->add_certificate_authority(asio::buffer(*roots), ec);
  // A loading error is only logged; with peer verification on, a server whose chain reaches no
  // loaded root still fails the TLS handshake.
  if (ec) {
    QEL_WARN("qel_agent::runtime", "native root CA certificate loading errors: " + ec.message());
  }
  // Must come before the stream is created, since a new SSL object copies the verify mode from its
  // context.
  impl->tls->set_verify_mode(asio::ssl::verify_peer);
  // Declared after `impl`, so on an early return the stream is destroyed before the context it
  // uses.
  auto ws = std::make_unique<TlsWs>(executor, *impl->tls);
  const auto& hp = url->host_port;
  auto& tls_stream = ws->next_layer();
  boost::system::error_code not_ip;
  asio::ip::make_address(hp.host, not_ip);
  // Server name indication carries host names only, never address literals.
  if (not_ip && !SSL_set_tlsext_host_name(tls_stream.native_handle(), hp.host.c_str())) {
    co_return fail("tls: cannot set server name " + hp.host);
  }
  // verify_peer alone checks the chain of trust; this callback also ties the certificate to the
  // host being contacted. It has to be in place before the TLS handshake below.
  tls_stream.set_verify_callback(asio::ssl::host_name_verification(hp.host));
  if (auto r = co_await connect_tcp(beast::get_lowest_layer(*ws), hp); !r) {
    co_return std::unexpected(r.error());
  }
  auto [hec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kUse);
  if (hec) co_return std::unexpected(error_of("tls handshake with " + hp.host_field, hec));
  if (auto r = co_await handshake(*ws, *url); !r) co_return std::unexpected(r.error());
  impl->ws = std::move(ws);
  co_return TunnelIo(std::move(impl));
}

}  // namespace qel::agent
