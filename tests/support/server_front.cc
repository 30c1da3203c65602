#include "tests/support/server_front.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>

#include <set>
#include <string>

#include "tests/support/io_thread.h"

namespace qel::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to,
                           std::chrono::steady_clock::time_point not_before = {}) {
  if (not_before > std::chrono::steady_clock::now()) {
    asio::steady_timer hold(from.get_executor(), not_before);
    co_await hold.async_wait(kTuple);
  }
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer, n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct ServerFront::Impl {
  Routes routes;
  SlowStart slow_start;
  std::chrono::steady_clock::time_point slow_until;
  IoThread io;
  tcp::acceptor acceptor{io.io()};
  // Touched on the io thread only.
  std::set<std::shared_ptr<tcp::socket>> open;

  std::uint16_t route(const std::string& head) const {
    if (head.starts_with("PRI * HTTP/2.0")) return routes.grpc;
    auto line = head.substr(0, head.find("\r\n"));
    if (line.starts_with("GET ") && line.find("/api/agent/grpc-ws") != std::string::npos) {
      return routes.websocket;
    }
    // "METHOD /v2/... HTTP/1.1": the registry's API, version check ("/v2/") included.
    const auto space = line.find(' ');
    if (routes.registry != 0 && space != std::string::npos &&
        line.compare(space + 1, 4, "/v2/") == 0) {
      return routes.registry;
    }
    return routes.http;
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    const auto accepted = std::chrono::steady_clock::now();
    const auto backend_bytes_from =
        accepted < slow_until ? accepted + slow_start.delay : accepted;
    open.insert(client);
    auto backend = std::make_shared<tcp::socket>(io.io());
    open.insert(backend);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n") == std::string::npos && head.size() < 8192) {
      auto [ec, n] = co_await client->async_read_some(asio::buffer(buffer), kTuple);
      if (ec) break;
      head.append(buffer, n);
    }
    if (!head.empty()) {
      tcp::endpoint to(asio::ip::address_v4::loopback(), route(head));
      auto [cec] = co_await backend->async_connect(to, kTuple);
      if (!cec) {
        auto [wec, w] = co_await asio::async_write(*backend, asio::buffer(head), kTuple);
        if (!wec) {
          co_await (copy(*client, *backend) && copy(*backend, *client, backend_bytes_from));
        }
      }
    }
    open.erase(client);
    open.erase(backend);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(io.io(), serve(std::make_shared<tcp::socket>(std::move(socket))),
                     asio::detached);
    }
  }
};

ServerFront::ServerFront(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(at.protocol());
  // Not inherited by the agents the tests start: a child holding the listener would keep the
  // port taken after the server is gone, and a restarted server could not have it back.
  ::fcntl(impl_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
}

void ServerFront::start(Routes routes) { start(routes, SlowStart{}); }

void ServerFront::start(Routes routes, SlowStart slow_start) {
  // Written before the accept loop exists, read only by it.
  impl_->routes = routes;
  impl_->slow_start = slow_start;
  impl_->slow_until = std::chrono::steady_clock::now() + slow_start.window;
  impl_->io.spawn(impl_->accept_loop());
}

ServerFront::~ServerFront() {
  impl_->io.run([](Impl* impl) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& socket : impl->open) socket->close(ignored);
    co_return;
  }(impl_.get()));
  // The closed connections' coroutines would still run and erase from `open` after it is gone:
  // none runs again, and their frames, with the sockets they hold, go with the io_context.
  impl_->io.stop();
}

std::uint16_t ServerFront::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace qel::test
