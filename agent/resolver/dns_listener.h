// The internal DNS resolver's listener: binds its UDP and TCP sockets and serves a Resolver.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "dns/listen.h"
#include "dns/server.h"
#include "rt/cancel.h"

namespace qel::agent {

class Resolver;

struct ListenerOptions {
  // 5 seconds without progress, 8 waiting answers per connection, 256 connections.
  dns::TcpLimits tcp;
  dns::TcpBinder bind_tcp = dns::bind_tcp_listener;
};

// Binds the listener on `bind` and starts serving with `resolver` until `token` fires. Returns
// the bound UDP address (which TCP shares), or none when binding failed (logged as a warning;
// the agent runs on without the listener).
std::optional<boost::asio::ip::udp::endpoint> start_dns_listener(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::udp::endpoint& bind,
    std::shared_ptr<Resolver> resolver, rt::CancellationToken token, ListenerOptions options = {});

}  // namespace qel::agent
