#include "app/probe/tcp_check.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/probe/resolve_target.h"
#include "rt/time.h"

namespace qel::app {

namespace asio = boost::asio;

asio::awaitable<Result<>> tcp_probe_attempt(std::string host, std::uint16_t port,
                                            std::chrono::milliseconds timeout) {
  using rt::operator||;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto prefix = "connect to " + host + " port " + std::to_string(port);
  auto timed_out = [&] { return fail(prefix + " timed out"); };

  auto endpoints = co_await resolve_target(host, port, deadline);
  if (!endpoints) {
    if (endpoints.error().timed_out) co_return timed_out();
    co_return fail(prefix + " failed: " + endpoints.error().text);
  }
  const auto executor = co_await asio::this_coro::executor;
  std::string last_error;
  for (const auto& endpoint : *endpoints) {
    asio::ip::tcp::socket socket(executor);
    auto raced = co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                           wait_until(deadline));
    if (raced.index() == 1) co_return timed_out();
    const auto [ec] = std::get<0>(raced);
    if (!ec) co_return Result<>{};
    last_error = ec.message();
  }
  co_return fail(prefix + " failed: " + last_error);
}

}  // namespace qel::app
