/*
 * Turns a target's host text into endpoints to connect to, within a deadline. An address literal
 * is answered on the spot; a name goes to the system resolver on the blocking pool, raced against
 * a timer. The result is a non-empty list, a failure text or a timeout mark.
 */
#include "app/probe/resolve_target.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <memory>

#include "rt/blocking.h"
#include "rt/os_error.h"
#include "rt/time.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Blocking: the blocking pool only.
TargetEndpoints lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets alone keeps the resolver from listing an address once per socket
  // type. AI_NUMERICSERV spares a service name lookup, as the port is already digits.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    // Saved first, before another call can overwrite errno; it carries the cause only when the
    // code is EAI_SYSTEM.
    const int saved = errno;
    return std::unexpected(
        TargetFailure{false, rc == EAI_SYSTEM ? rt::os_error_text(saved) : ::gai_strerror(rc)});
  }
  // Frees the list on every way out. Taken over only after the code check, since `found` is set
  // only on success.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    // Copies the whole socket address, so the port and an IPv6 scope come along. The family test
    // above keeps out addresses of other kinds, which might not fit the endpoint's storage.
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    endpoints.push_back(ep);
  }
  if (endpoints.empty()) return std::unexpected(TargetFailure{false, "no address found"});
  return endpoints;
}

}  // namespace

asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<TargetEndpoints> resolve_target(std::string host, std::uint16_t port,
                                                std::chrono::steady_clock::time_point deadline) {
  using rt::operator||;
  boost::system::error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  // The job owns its host and port, so the blocking thread refers to nothing in this coroutine's
  // frame.
  auto job = [host = std::move(host), port] { return lookup(host, port); };
  auto raced = co_await (rt::spawn_blocking(std::move(job)) || wait_until(deadline));
  // Index 1 means the timer won. The failure then has no text, so callers test `timed_out` first;
  // index 0 holds the lookup's outcome, which may itself be a failure.
  if (raced.index() == 1) co_return std::unexpected(TargetFailure{true, {}});
  co_return std::move(std::get<0>(raced));
}

}  // namespace qel::app
