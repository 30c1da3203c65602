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

struct TcpLimits {
  // A connection is closed after this long without progress (a request read, response bytes
  // written) while no answer is under way.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(5);
  // Answers that wait (forwarding, a server lookup) under way at once per connection; answers
  // given at once do not count.
  std::size_t max_in_flight = 8;
  // Open connections at most: past it each new connection sheds the idlest (0: no cap).
  std::size_t max_connections = 256;
};

class DnsServer {
 public:
  explicit DnsServer(std::shared_ptr<DnsBackend> backend);
  ~DnsServer();
  DnsServer(DnsServer&&) noexcept;
  DnsServer& operator=(DnsServer&&) noexcept;

  // Starts serving the socket at once, on a strand of the socket's executor. Datagrams are
  // read and answered in batches; one whose answer must wait gets a request task of its own.
  // Responses that do not fit the client's size are truncated with TC set.
  void register_udp(boost::asio::ip::udp::socket socket);
  // Starts accepting. Each connection carries 2-byte length-framed messages, pipelined: its
  // responses go back as they are ready, in any order.
  void register_tcp(boost::asio::ip::tcp::acceptor acceptor, TcpLimits limits = {});
  // TCP connections open now.
  std::size_t tcp_connections() const;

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
