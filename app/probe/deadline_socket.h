// A TCP socket under one deadline for a whole probe attempt, kept by a timer that every
// attempt on the io_context shares: no timer per attempt, no racing coroutines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace qel::app {

// At the deadline the socket is closed: the pending operation fails, and so does any later
// one, so `expired()` then tells a timeout from other failures. Make it, use it and drop it
// on one strand: the close at the deadline runs on `executor`. Destruction closes the socket
// and withdraws the deadline.
class DeadlineSocket {
 public:
  DeadlineSocket(const boost::asio::any_io_executor& executor,
                 std::chrono::steady_clock::time_point deadline);
  DeadlineSocket(const DeadlineSocket&) = delete;
  DeadlineSocket& operator=(const DeadlineSocket&) = delete;
  ~DeadlineSocket();

  boost::asio::ip::tcp::socket& socket();
  bool expired() const;

  struct State;

 private:
  // Shared with the close at the deadline, which may run after this object is gone.
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point deadline_;
};

// Connects to each address in turn until one accepts: no error, or the last address's (an
// expired deadline ends the turn at once). Await it at once: it borrows both arguments.
boost::asio::awaitable<boost::system::error_code> connect_in_turn(
    DeadlineSocket& socket, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

}  // namespace qel::app
