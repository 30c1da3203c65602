#include "app/probe/deadline_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::app {

namespace asio = boost::asio;
using asio::ip::tcp;

struct DeadlineSocket::State {
  State(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline)
      : socket(executor), timer(executor, deadline) {}

  tcp::socket socket;
  asio::steady_timer timer;
  bool expired = false;
};

DeadlineSocket::DeadlineSocket(const asio::any_io_executor& executor,
                               std::chrono::steady_clock::time_point deadline)
    : state_(std::make_shared<State>(executor, deadline)) {
  state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec) return;
    state->expired = true;
    boost::system::error_code ignored;
    state->socket.close(ignored);
  });
}

DeadlineSocket::~DeadlineSocket() {
  boost::system::error_code ignored;
  state_->socket.close(ignored);
  state_->timer.cancel();
}

tcp::socket& DeadlineSocket::socket() { return state_->socket; }

bool DeadlineSocket::expired() const { return state_->expired; }

asio::awaitable<boost::system::error_code> connect_in_turn(
    DeadlineSocket& socket, const std::vector<tcp::endpoint>& endpoints) {
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    if (socket.expired()) break;
    // A socket whose connect failed is not connected again: a closed one opens anew, in the
    // next address's family.
    boost::system::error_code ignored;
    socket.socket().close(ignored);
    auto [ec] = co_await socket.socket().async_connect(endpoint,
                                                       asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return ec;
    last = ec;
  }
  co_return last;
}

}  // namespace qel::app
