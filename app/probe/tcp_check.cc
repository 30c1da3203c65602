/*
 * Spends one time budget on two steps in order, the address lookup and then the connects, and
 * turns the failure of either into a text that names the target.
 */
#include "app/probe/tcp_check.h"

#include <boost/asio/this_coro.hpp>

#include "app/probe/deadline_socket.h"
#include "app/probe/resolve_target.h"

namespace qel::app {

namespace asio = boost::asio;

asio::awaitable<Result<>> tcp_probe_attempt(std::string host, std::uint16_t port,
                                            std::chrono::milliseconds timeout) {
  // An absolute time, so the steps share the budget: with a timeout of 3000 ms, a lookup that
  // takes 2000 leaves 1000 for the connects.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto endpoints = co_await resolve_target(host, port, deadline);
  const auto prefix = [&] { return "connect to " + host + " port " + std::to_string(port); };
  if (!endpoints) {
    if (endpoints.error().timed_out) co_return fail(prefix() + " timed out");
    co_return fail(prefix() + " failed: " + endpoints.error().text);
  }
  DeadlineSocket socket(co_await asio::this_coro::executor, deadline);
  const auto ec = co_await connect_in_turn(socket, *endpoints);
  if (!ec) co_return Result<>{};
  // Asked before the error code is used, so a passed deadline reads as a timeout whatever code the
  // connects ended with.
  if (socket.expired()) co_return fail(prefix() + " timed out");
  co_return fail(prefix() + " failed: " + ec.message());
}

}  // namespace qel::app
