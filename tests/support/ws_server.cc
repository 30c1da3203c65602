/*
 * Runs a WebSocket server on one background thread that executes an io_context. Each accepted
 * socket gets its own coroutine, which does the optional TLS handshake, reads and records the HTTP
 * upgrade request, and then refuses it, relays it to a local TCP port or hands it to the test's
 * script. The test thread meets that thread through the handshake list, the relay list and the
 * count of finished connections, all under one mutex. Work on sockets already being served is
 * posted to the io_context instead.
 */
#include "tests/support/ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Makes each operation return its error code as the first tuple element instead of throwing, so a
// dropped connection ends a coroutine through a plain co_return.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Adapts a plain or TLS stream to the one interface scripts use. It borrows the stream from the
// frame of serve, so a script must not keep the peer after it returns.
template <class Ws>
class Peer final : public WsPeer {
 public:
  explicit Peer(Ws& ws) : ws_(ws) {}
  // The payload is taken by value so that it lives in the coroutine frame until the write
  // completes; the buffer only points to it.
  asio::awaitable<void> send_binary(std::string payload) override {
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(payload), kUse);
  }
  asio::awaitable<void> send_text(std::string payload) override {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(payload), kUse);
  }
  asio::awaitable<void> send_ping() override {
    co_await ws_.async_ping(websocket::ping_data(), kUse);
  }
  asio::awaitable<void> close() override {
    co_await ws_.async_close(websocket::close_reason(), kUse);
  }
  asio::awaitable<std::optional<Message>> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kUse);
    if (ec) {
      // Beast reports a Close frame without a status code as close_code::none.
      close_empty_ = ws_.reason().code == websocket::close_code::none && ws_.reason().reason.empty();
      co_return std::nullopt;
    }
    co_return Message{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }
  bool close_was_empty() const override { return close_empty_; }

 private:
  Ws& ws_;
  bool close_empty_ = false;
};

}  // namespace

// The mutex guards handshakes, relays and finished, which both threads use. The options and the
// TLS context are filled in before the thread starts and are not changed afterwards, so they are
// read without it. The work guard keeps io running while no operation is pending.
struct WsServer::Impl {
  WsServerOptions options;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<WsHandshake> handshakes;
  std::vector<std::weak_ptr<tcp::socket>> relays;
  std::size_t finished = 0;
  std::condition_variable finished_changed;

  // Copies data both ways between the WebSocket and a new TCP connection. Each WebSocket message
  // is written upstream as plain bytes, and each chunk read from upstream, up to 16 KiB, becomes
  // one binary message, so message boundaries do not survive the TCP side.
  template <class Ws>
  asio::awaitable<void> relay(Ws& ws) {
    auto upstream = std::make_shared<tcp::socket>(io);
    auto [ec] = co_await upstream->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), *options.relay_port), kUse);
    if (ec) co_return;
    {
      std::lock_guard lock(mutex);
      // Kept as a weak pointer, so the list does not hold the socket open once the relay has
      // ended.
      relays.push_back(upstream);
    }
    auto& lowest = beast::get_lowest_layer(ws);
    auto down = [&]() -> asio::awaitable<void> {
      std::vector<char> buffer(16 * 1024);
      for (;;) {
        auto [rec, n] = co_await upstream->async_read_some(asio::buffer(buffer), kUse);
        if (rec) break;
        ws.binary(true);
        auto [wec, w] = co_await ws.async_write(asio::buffer(buffer.data(), n), kUse);
        if (wec) break;
      }
      lowest.close();  // abrupt: the test drops the connection without a Close message
    };
    auto up = [&]() -> asio::awaitable<void> {
      for (;;) {
        beast::flat_buffer buffer;
        auto [rec, n] = co_await ws.async_read(buffer, kUse);
        if (rec) break;
        auto [wec, w] = co_await asio::async_write(*upstream, buffer.data(), kUse);
        if (wec) break;
      }
      boost::system::error_code ignored;
      upstream->close(ignored);
    };
    // Waits for both directions to end. Each one closes the other's source when it stops, which
    // makes the pending read there fail; without that, one direction could wait forever after the
    // other had finished.
    co_await (down() && up());
  }

  // Reads the upgrade request itself rather than leaving it to the WebSocket stream, so the target
  // and fields can be recorded even for a connection that is refused; async_accept then gets the
  // parsed request. Refusal takes precedence over the relay, and the relay over the script. With
  // none of them set, the connection ends right after the upgrade.
  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, kUse);
    if (ec) co_return;
    {
      WsHandshake h;
      h.target = std::string(request.target());
      for (const auto& field : request) {
        h.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      std::lock_guard lock(mutex);
      handshakes.push_back(std::move(h));
    }
    if (options.refuse_status) {
      // 11 is Beast's notation for HTTP/1.1.
      http::response<http::string_body> response(http::int_to_status(*options.refuse_status), 11);
      response.body() = "no tunnel here";
      response.prepare_payload();
      co_await http::async_write(stream, response, kUse);
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    auto [aec] = co_await ws.async_accept(request, kUse);
    if (aec) co_return;
    if (options.relay_port) {
      co_await relay(ws);
    } else if (options.script) {
      Peer<websocket::stream<Stream>> peer(ws);
      co_await options.script(peer);
    }
  }

  // Counts the connection after handle_stream has returned, so failed TLS handshakes and refused
  // upgrades count too, and the stream is already destroyed by then.
  asio::awaitable<void> handle(tcp::socket socket) {
    co_await handle_stream(std::move(socket));
    std::lock_guard lock(mutex);
    ++finished;
    finished_changed.notify_all();
  }

  asio::awaitable<void> handle_stream(tcp::socket socket) {
    if (!tls) {
      co_await serve(beast::tcp_stream(std::move(socket)));
      co_return;
    }
    asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
    if (ec) co_return;
    co_await serve(std::move(stream));
  }

  // Spawns a separate coroutine per connection, so one that is slow or still open does not hold up
  // the next accept.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec) co_return;
      asio::co_spawn(io, handle(std::move(socket)), asio::detached);
    }
  }
};

// Binding and listening happen before the thread starts, so port() is valid and clients can
// connect as soon as the constructor returns. Port 0 lets the system choose a free one. The accept
// loop spawned here makes progress once the thread runs io.
WsServer::WsServer(WsServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (const auto& identity = impl_->options.tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(identity->cert_pem));
    impl_->tls->use_private_key(asio::buffer(identity->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

// stop makes run return although the work guard and open connections remain. The join must come
// before the members are destroyed, as the thread uses them.
WsServer::~WsServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<WsHandshake> WsServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

// The weak pointers are locked into shared ones that the posted handler holds, so the sockets stay
// alive until it runs. The shutdown is posted because the sockets belong to the server thread.
// Clearing the list means a later call affects relays opened since.
void WsServer::drop_connections() {
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& weak : impl_->relays) {
      if (auto s = weak.lock()) sockets.push_back(std::move(s));
    }
    impl_->relays.clear();
  }
  // Closing the upstream socket ends the relay, which then closes the client side abruptly.
  asio::post(impl_->io, [sockets] {
    for (auto& s : sockets) {
      boost::system::error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
    }
  });
}


}  // namespace qel::test

namespace qel::test {

// The count runs from the start of the server, not from this call: after two connections have
// ended, asking for 2 returns true at once, while 3 waits for one more. The condition is tested
// under the mutex before waiting, so an earlier notification is not missed.
bool WsServer::wait_for_finished(std::size_t connections) {
  std::unique_lock lock(impl_->mutex);
  return impl_->finished_changed.wait_for(lock, std::chrono::seconds(10), [&] {
    return impl_->finished >= connections;
  });
}

}  // namespace qel::test
