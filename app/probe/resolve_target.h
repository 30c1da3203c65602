// The addresses of one probe target: an address literal as it is, a name through the system
// resolver, within the attempt's deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qel::app {

struct TargetFailure {
  bool timed_out = false;
  std::string text;  // the system's text, when not timed out
};

using TargetEndpoints = std::expected<std::vector<boost::asio::ip::tcp::endpoint>, TargetFailure>;

// A name is looked up with getaddrinfo on the blocking pool, so a slow resolver holds no I/O
// thread; when the deadline passes first the lookup is left to finish on its own.
// ("Name or service not known" for a name without addresses.)
boost::asio::awaitable<TargetEndpoints> resolve_target(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// Completes at `deadline`; cancellable.
boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

}  // namespace qel::app
