#include "app/probe/deadline_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "rt/task.h"

namespace qel::app {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
class DeadlineTimers;
}  // namespace

struct DeadlineSocket::State : std::enable_shared_from_this<DeadlineSocket::State> {
  State(const asio::any_io_executor& executor, DeadlineTimers& timers)
      : socket(executor), timers(timers) {}

  tcp::socket socket;
  DeadlineTimers& timers;
  bool expired = false;  // touched on the socket's strand only
};

namespace {

// The deadlines of every attempt in flight on one io_context, under one timer. An attempt
// that ends in time only leaves the set: the timer is not cancelled (a cancellation is a
// completion of its own, and a wake-up of another worker, per attempt). The timer waits for
// the nearest deadline it knows of; when it fires it closes, on their own strands, the
// sockets past their deadline and waits again for the nearest that is left. It is re-armed
// early only for a deadline nearer than the one it waits for, which attempts of one timeout
// never bring.
class DeadlineTimers : public asio::execution_context::service {
 public:
  using key_type = DeadlineTimers;
  static inline asio::execution_context::id id;

  // The timer is made here, so that its own service is older than this one and outlives it.
  explicit DeadlineTimers(asio::io_context& io) : service(io), timer_(io) {}

  void add(Clock::time_point deadline, DeadlineSocket::State* state) {
    std::lock_guard lock(mu_);
    pending_.emplace(deadline, state);
    if (!armed_ || deadline < armed_at_) arm(deadline);
  }

  void remove(Clock::time_point deadline, DeadlineSocket::State* state) {
    std::lock_guard lock(mu_);
    pending_.erase({deadline, state});
  }

 private:
  void shutdown() override {}

  // Under mu_. Moving the expiry aborts the wait it replaces; the generation tells that
  // stale completion (and one already queued with success) from the current one.
  void arm(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait(
        [this, generation = ++generation_](const boost::system::error_code&) { fire(generation); });
  }

  void fire(std::uint64_t generation) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    armed_ = false;
    const auto now = Clock::now();
    while (!pending_.empty() && pending_.begin()->first <= now) {
      // The owner removes its entry under mu_ before it lets the state go, so the state is
      // alive here.
      auto state = pending_.begin()->second->shared_from_this();
      pending_.erase(pending_.begin());
      auto executor = state->socket.get_executor();
      asio::post(executor, [state = std::move(state)] {
        state->expired = true;
        boost::system::error_code ignored;
        state->socket.close(ignored);
      });
    }
    if (!pending_.empty()) arm(pending_.begin()->first);
  }

  std::mutex mu_;
  asio::steady_timer timer_;
  std::set<std::pair<Clock::time_point, DeadlineSocket::State*>> pending_;
  bool armed_ = false;
  Clock::time_point armed_at_;
  std::uint64_t generation_ = 0;
};

DeadlineTimers& deadline_timers(const asio::any_io_executor& executor) {
  const auto io = rt::io_executor(executor);
  const auto* io_context = io.target<asio::io_context::executor_type>();
  if (io_context == nullptr) throw std::logic_error("probe attempts run on an io_context");
  return asio::use_service<DeadlineTimers>(io_context->context());
}

boost::system::error_code system_error(int number) {
  return {number, asio::error::get_system_category()};
}

// A connect that completes within the call, as on loopback, where the handshake is done by
// the time a non-blocking connect returns: no readiness wait, no completion to schedule.
// Otherwise waits for the socket to become writable. The socket stays non-blocking, which
// the direct writes of the HTTP check rely on.
asio::awaitable<boost::system::error_code> connect_socket(tcp::socket& socket,
                                                          const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return ec;
  if (errno != EINPROGRESS && errno != EINTR) co_return system_error(errno);
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) == 1 && ready.revents == POLLOUT) co_return ec;
  if (ready.revents == 0) {
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_write,
                                            asio::as_tuple(asio::use_awaitable));
    if (wec) co_return wec;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) ec = system_error(error);
  co_return ec;
}

}  // namespace

DeadlineSocket::DeadlineSocket(const asio::any_io_executor& executor, Clock::time_point deadline)
    : state_(std::make_shared<State>(executor, deadline_timers(executor))), deadline_(deadline) {
  state_->timers.add(deadline_, state_.get());
}

DeadlineSocket::~DeadlineSocket() {
  state_->timers.remove(deadline_, state_.get());
  boost::system::error_code ignored;
  state_->socket.close(ignored);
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
    const auto ec = co_await connect_socket(socket.socket(), endpoint);
    if (!ec) co_return ec;
    last = ec;
  }
  co_return last;
}

}  // namespace qel::app
