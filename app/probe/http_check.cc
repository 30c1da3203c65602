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
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "app/probe/deadline_socket.h"
#include "app/probe/probe_address.h"
#include "app/probe/resolve_target.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 4096;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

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

// Keeps the status of a response head and nothing else: no field is stored. Beast does the
// parsing, so the limits and errors are those of its own response parser.
class StatusParser final : public http::basic_parser<false> {
 public:
  int status() const { return status_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status_ = code;
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  int status_ = 0;
};

// The request, written by hand: the address was checked when split, so neither part holds a
// space or control character.
std::string request_for(const SplitAddress& address) {
  return "GET " + address.target + " HTTP/1.1\r\nHost: " + address.authority + "\r\n\r\n";
}

// Plain HTTP, straight on the socket: each completion a probe schedules may wake another
// worker (a futex call and a context switch), so the request goes out at once (a fresh
// connection's send buffer takes it whole) and the head is read in plain receives. The
// parser and its errors are the ones Beast's reads use.
asio::awaitable<beast::error_code> exchange_plain(asio::ip::tcp::socket& socket,
                                                  const SplitAddress& address, int& status) {
  const std::string request = request_for(address);
  const int fd = socket.native_handle();
  const auto sent = ::send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 || static_cast<std::size_t>(sent) < request.size()) {
    const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    auto [wec, written] =
        co_await asio::async_write(socket, asio::buffer(request) + done, kTuple);
    if (wec) co_return wec;
  }
  StatusParser parser;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, got] = co_await socket.async_receive(buffer.prepare(kReadSize), kTuple);
    beast::error_code ec;
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : beast::error_code(http::error::partial_message);
    }
    if (rec) co_return rec;
    buffer.commit(got);
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::need_more) continue;
    if (ec) co_return ec;
    if (parser.is_header_done()) break;
  }
  status = parser.status();
  co_return beast::error_code{};
}

// Over TLS: request out, response head in; the body stays unread.
asio::awaitable<beast::error_code> exchange_tls(TlsStream& stream, const SplitAddress& address,
                                                int& status) {
  const std::string request = request_for(address);
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
  if (wec) co_return wec;
  beast::flat_buffer buffer;
  StatusParser parser;
  auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (rec) co_return rec;
  status = parser.status();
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
    TlsStream tls_stream(socket.socket(), *client);
    boost::system::error_code not_literal;
    asio::ip::make_address(address->host, not_literal);
    if (not_literal) SSL_set_tlsext_host_name(tls_stream.native_handle(), address->host.c_str());
    auto [hec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    ec = hec;
    if (!ec) ec = co_await exchange_tls(tls_stream, *address, status);
  } else if (!ec) {
    ec = co_await exchange_plain(socket.socket(), *address, status);
  }
  if (ec && socket.expired()) co_return fail(head() + " timed out");
  if (ec) co_return failed(ec.message());
  if (status < 200 || status > 399) co_return fail(head() + " returned " + std::to_string(status));
  co_return Result<>{};
}

}  // namespace qel::app
