// The TCP attempt of an endpoint probe: can a connection to this target be opened?
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "rt/result.h"

namespace qel::app {

// Connects to the host (an address literal, or a name whose addresses are tried one after the
// other) and closes at once, sending nothing. One deadline covers the lookup and every connect.
// Fails with "connect to {host} port {port} failed: {system text}" (the last address's) or
// "connect to {host} port {port} timed out". Never logs.
boost::asio::awaitable<Result<>> tcp_probe_attempt(std::string host, std::uint16_t port,
                                                   std::chrono::milliseconds timeout);

}  // namespace qel::app
