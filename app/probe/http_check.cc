// The one translation unit that instantiates Beast's HTTP parser and its TLS stream for probes.
#include "app/probe/http_check.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <memory>
#include <string_view>
#include <type_traits>

#include "app/probe/deadline_socket.h"
#include "app/probe/probe_address.h"
#include "app/probe/resolve_target.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The process-wide TLS client of HTTPS probes, made on first use; null for the rest of the
// process when that failed. It verifies nothing, on purpose (see http_check.h).
asio::ssl::context* https_probe_client() {
  static const std::unique_ptr<asio::ssl::context> client =
      []() -> std::unique_ptr<asio::ssl::context> {
    try {
      auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      context->set_verify_mode(asio::ssl::verify_none);
      return context;
    } catch (const boost::system::system_error&) {
      return nullptr;
    }
  }();
  return client.get();
}

// Bytes of `data` a plain socket took at once, without waiting. A fresh connection's send
// buffer takes the small request whole, so the attempt schedules no write completion (each
// one may wake another worker). What it does not take, and any error, is left to the
// asynchronous write.
template <class Stream>
std::size_t send_now(Stream& stream, std::string_view data) {
  if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
    const auto sent =
        ::send(stream.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) return static_cast<std::size_t>(sent);
  }
  return 0;
}

// Request out, response head in; the body stays unread.
template <class Stream>
asio::awaitable<beast::error_code> exchange(Stream& stream, const SplitAddress& address,
                                            int& status) {
  // The address was checked when split: neither part holds a space or control character.
  const std::string request =
      "GET " + address.target + " HTTP/1.1\r\nHost: " + address.authority + "\r\n\r\n";
  const auto sent = send_now(stream, request);
  if (sent < request.size()) {
    auto [wec, written] =
        co_await asio::async_write(stream, asio::buffer(request) + sent, kTuple);
    if (wec) co_return wec;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (rec) co_return rec;
  status = static_cast<int>(parser.get().result_int());
  co_return beast::error_code{};
}

}  // namespace

asio::awaitable<Result<>> http_probe_attempt(std::string host, std::uint16_t port,
                                             std::string path, bool tls,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto head = [&] { return "http probe " + path + " on " + host; };
  const auto failed = [&](std::string_view text) {
    return fail(head() + " failed: " + std::string(text));
  };

  asio::ssl::context* client = nullptr;
  if (tls) {
    client = https_probe_client();
    if (client == nullptr) co_return fail("https probe client unavailable");
  }
  auto address = split_probe_address(probe_address(host, port, path, tls));
  if (!address) co_return failed(address.error().message());

  auto endpoints = co_await resolve_target(address->host, address->port, deadline);
  if (!endpoints) {
    if (endpoints.error().timed_out) co_return fail(head() + " timed out");
    co_return failed(endpoints.error().text);
  }
  DeadlineSocket socket(co_await asio::this_coro::executor, deadline);
  auto ec = co_await connect_in_turn(socket, *endpoints);
  int status = 0;
  if (!ec && tls) {
    asio::ssl::stream<asio::ip::tcp::socket&> tls_stream(socket.socket(), *client);
    boost::system::error_code not_literal;
    asio::ip::make_address(address->host, not_literal);
    if (not_literal) SSL_set_tlsext_host_name(tls_stream.native_handle(), address->host.c_str());
    auto [hec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    ec = hec;
    if (!ec) ec = co_await exchange(tls_stream, *address, status);
  } else if (!ec) {
    ec = co_await exchange(socket.socket(), *address, status);
  }
  if (ec && socket.expired()) co_return fail(head() + " timed out");
  if (ec) co_return failed(ec.message());
  if (status < 200 || status > 399) co_return fail(head() + " returned " + std::to_string(status));
  co_return Result<>{};
}

}  // namespace qel::app
