// A DNS server over UDP sockets and TCP listeners that hands every request to the listener's
// request handler and sends the response back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "rt/result.h"

namespace qel::dns {

class DnsBackend;

class DnsServer {
 public:
  explicit DnsServer(std::shared_ptr<DnsBackend> backend);
  ~DnsServer();
  DnsServer(DnsServer&&) noexcept;
  DnsServer& operator=(DnsServer&&) noexcept;

  // Starts serving the socket at once, on a strand of the socket's executor. Each datagram is
  // answered by a request task of its own; responses that do not fit the client's size are
  // truncated with TC set.
  void register_udp(boost::asio::ip::udp::socket socket);
  // Starts accepting. Each connection carries 2-byte length-framed messages, has up to
  // `max_in_flight` requests answered at once (responses go back as they are ready) and is
  // closed after `idle_limit` without a request or a response.
  void register_tcp(boost::asio::ip::tcp::acceptor acceptor,
                    std::chrono::steady_clock::duration idle_limit, std::size_t max_in_flight);

  // Completes when every registered socket has stopped serving: an error when one of them
  // failed on its own, success after a shutdown.
  boost::asio::awaitable<Result<void>> wait_ended();
  // Stops receiving and accepting, lets the requests already received finish and send their
  // responses, then closes every socket and completes.
  boost::asio::awaitable<Result<void>> shutdown_gracefully();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qel::dns
