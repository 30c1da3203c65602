#include "dns/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "dns/backend.h"
#include "dns/listen.h"
#include "log/log.h"
#include "rt/watch.h"

namespace qel::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "qel_dns::listen";
}  // namespace

struct DnsServer::State {
  explicit State(std::shared_ptr<DnsBackend> b) : backend(std::move(b)) {
    auto [tx, rx] = rt::watch_channel<std::uint64_t>(0);
    events.emplace(std::move(tx));
  }

  std::shared_ptr<DnsBackend> backend;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> loops{0};  // UDP receive and TCP accept loops still running
  std::atomic<std::size_t> tasks{0};  // request and connection tasks still running
  // Bumped whenever a loop ends, and when the last task ends during a shutdown.
  std::optional<rt::WatchSender<std::uint64_t>> events;

  std::mutex mu;
  std::optional<Error> failure;
  std::uint64_t next_stopper = 0;
  std::map<std::uint64_t, std::function<void()>> stoppers;

  void bump() {
    events->send_modify([](std::uint64_t& v) { ++v; });
  }

  // Registers what stops one loop or connection from receiving; runs it at once when the
  // shutdown has already begun.
  std::uint64_t add_stopper(std::function<void()> stop) {
    std::unique_lock lock(mu);
    if (stopping) {
      lock.unlock();
      stop();
      return 0;
    }
    auto id = ++next_stopper;
    stoppers.emplace(id, std::move(stop));
    return id;
  }
  void remove_stopper(std::uint64_t id) {
    std::lock_guard lock(mu);
    stoppers.erase(id);
  }
  void begin_stop() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (auto& [id, fn] : stoppers) run.push_back(std::move(fn));
      stoppers.clear();
    }
    for (auto& fn : run) fn();
  }
  void loop_ended(std::optional<Error> error) {
    if (error) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::move(error);
    }
    --loops;
    bump();
  }
};

namespace {

using State = DnsServer::State;

// Counts one running task for the graceful shutdown.
class TaskGuard {
 public:
  explicit TaskGuard(std::shared_ptr<State> st) : st_(std::move(st)) { ++st_->tasks; }
  ~TaskGuard() {
    if (st_ && --st_->tasks == 0 && st_->stopping) st_->bump();
  }
  TaskGuard(TaskGuard&&) noexcept = default;
  TaskGuard& operator=(TaskGuard&&) = delete;

 private:
  std::shared_ptr<State> st_;
};

void log_not_sent(const boost::system::error_code& ec) {
  QEL_DEBUG(kTarget, "DNS response not sent", {"error", ec.message()});
}

// Each task takes a guard made before it was spawned, so a shutdown never sees a task that
// was spawned but has not started yet as finished.
asio::awaitable<void> send_udp([[maybe_unused]] TaskGuard guard, std::shared_ptr<udp::socket> sock,
                               Bytes response, udp::endpoint peer) {
  auto [ec, n] = co_await sock->async_send_to(asio::buffer(response), peer, kTuple);
  if (ec) log_not_sent(ec);
}

asio::awaitable<void> answer_udp([[maybe_unused]] TaskGuard guard, std::shared_ptr<State> st,
                                 std::shared_ptr<udp::socket> sock, DeferredRequest request,
                                 udp::endpoint peer) {
  auto response = co_await finish_dns_request(*st->backend, std::move(request));
  auto [ec, n] = co_await sock->async_send_to(asio::buffer(response), peer, kTuple);
  if (ec) log_not_sent(ec);
}

// At shutdown, cancels the pending receive or accept of `io` on its strand `ex`.
template <class Io>
std::uint64_t cancel_on_stop(State& st, const asio::any_io_executor& ex, std::weak_ptr<Io> io) {
  return st.add_stopper([ex, io] {
    asio::post(ex, [io] {
      if (auto s = io.lock()) {
        boost::system::error_code ignored;
        s->cancel(ignored);
      }
    });
  });
}

bool transient_udp_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::message_size || ec == asio::error::interrupted;
}

// Datagrams answered in one turn of the receive loop before it yields to other work.
constexpr int kUdpBatch = 64;

struct UdpReply {
  Bytes response;
  udp::endpoint peer;
};

// Sends the replies of one turn with as few system calls as the kernel allows; a reply that
// would block goes out later on a task of its own.
void send_udp_replies(const std::shared_ptr<State>& st, const asio::any_io_executor& ex,
                      const std::shared_ptr<udp::socket>& sock, std::vector<UdpReply>& replies) {
  std::array<mmsghdr, kUdpBatch> msgs{};
  std::array<iovec, kUdpBatch> iovs{};
  const std::size_t count = replies.size();
  for (std::size_t i = 0; i < count; ++i) {
    iovs[i] = {replies[i].response.data(), replies[i].response.size()};
    msgs[i].msg_hdr.msg_name = replies[i].peer.data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(replies[i].peer.size());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t next = 0;
  while (next < count) {
    const int sent = ::sendmmsg(sock->native_handle(), msgs.data() + next,
                                static_cast<unsigned>(count - next), MSG_DONTWAIT);
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      for (; next < count; ++next) {
        asio::co_spawn(ex,
                       send_udp(TaskGuard(st), sock, std::move(replies[next].response),
                                replies[next].peer),
                       asio::detached);
      }
      break;
    }
    log_not_sent(boost::system::error_code(errno, boost::system::system_category()));
    ++next;  // this reply is lost; the rest still go
  }
  replies.clear();
}

// Most questions are answered at once (screened out, or answered by the backend without a
// wait): those are answered in the receive loop itself, and datagrams that are already
// queued are read without another trip through the reactor. Only questions that need a wait
// (forwarding, a server lookup) get a task of their own.
asio::awaitable<void> serve_udp(std::shared_ptr<State> st, std::shared_ptr<udp::socket> sock) {
  auto ex = co_await asio::this_coro::executor;
  auto stopper = cancel_on_stop(*st, ex, std::weak_ptr(sock));
  std::vector<std::uint8_t> buf(65535);
  std::optional<Error> failure;
  boost::system::error_code ec;
  sock->non_blocking(true, ec);  // the synchronous reads and sends below must not block
  if (ec) failure = Error("set UDP socket non-blocking: " + ec.message());
  std::vector<UdpReply> replies;
  replies.reserve(kUdpBatch);
  while (!failure && !st->stopping) {
    udp::endpoint peer;
    auto [rec, n] = co_await sock->async_receive_from(asio::buffer(buf), peer, kTuple);
    ec = rec;
    for (int turn = 0; !ec && !st->stopping; ++turn) {
      if (turn > 0) {
        if (turn == kUdpBatch) break;
        n = sock->receive_from(asio::buffer(buf), peer, 0, ec);
        if (ec) break;
      }
      auto prepared = prepare_dns_response(*st->backend, std::span(buf.data(), n), Transport::Udp);
      if (auto* deferred = std::get_if<DeferredRequest>(&prepared)) {
        asio::co_spawn(ex, answer_udp(TaskGuard(st), st, sock, std::move(*deferred), peer), asio::detached);
      } else if (auto& response = std::get<std::optional<Bytes>>(prepared)) {
        replies.push_back(UdpReply{std::move(*response), peer});
      }
    }
    if (!replies.empty()) send_udp_replies(st, ex, sock, replies);
    if (ec == asio::error::would_block || !ec) continue;
    if (ec == asio::error::operation_aborted) break;
    if (transient_udp_error(ec)) continue;
    failure = Error("receive on UDP socket: " + ec.message());
  }
  st->remove_stopper(stopper);
  st->loop_ended(std::move(failure));
}

// One TCP connection; every member is touched only on the connection's strand.
struct Conn {
  Conn(tcp::socket s, const asio::any_io_executor& ex)
      : sock(std::move(s)), idle(ex), slot(ex), last(Clock::now()) {}
  tcp::socket sock;
  asio::steady_timer idle;
  asio::steady_timer slot;  // wakes the reader when a request finished or a write ended
  Clock::time_point last;   // last request read or response written
  std::size_t in_flight = 0;
  bool writing = false;
  bool closed = false;
  std::deque<Bytes> out;

  void wake_reader() { slot.cancel(); }
  asio::awaitable<void> wait_slot() {
    slot.expires_at(Clock::time_point::max());
    co_await slot.async_wait(kTuple);
  }
};

asio::awaitable<void> write_queued(std::shared_ptr<Conn> c) {
  c->writing = true;
  while (!c->out.empty()) {
    Bytes msg = std::move(c->out.front());
    c->out.pop_front();
    std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(msg.size() >> 8),
                                    static_cast<std::uint8_t>(msg.size())};
    std::array<asio::const_buffer, 2> bufs{asio::buffer(len), asio::buffer(msg)};
    auto [ec, n] = co_await asio::async_write(c->sock, bufs, kTuple);
    if (ec) {
      log_not_sent(ec);
      c->out.clear();
      boost::system::error_code ignored;
      c->sock.close(ignored);
      break;
    }
    c->last = Clock::now();
  }
  c->writing = false;
  c->wake_reader();
}

asio::awaitable<void> answer_tcp([[maybe_unused]] TaskGuard guard, std::shared_ptr<State> st,
                                 std::shared_ptr<Conn> c, Bytes request) {
  auto response = co_await handle_dns_request(*st->backend, std::move(request), Transport::Tcp);
  if (response && !c->closed) {
    c->out.push_back(std::move(*response));
    if (!c->writing) co_await write_queued(c);
  }
  --c->in_flight;
  c->wake_reader();
}

asio::awaitable<void> watch_idle(std::shared_ptr<Conn> c, Clock::duration limit) {
  while (!c->closed) {
    if (c->in_flight > 0 || c->writing) {
      c->idle.expires_after(limit);
    } else {
      c->idle.expires_at(c->last + limit);
    }
    co_await c->idle.async_wait(kTuple);
    if (c->closed) break;
    if (c->in_flight == 0 && !c->writing && Clock::now() >= c->last + limit) {
      boost::system::error_code ignored;
      c->sock.close(ignored);  // ends the pending read
      break;
    }
  }
}

asio::awaitable<void> serve_connection([[maybe_unused]] TaskGuard guard, std::shared_ptr<State> st,
                                       std::shared_ptr<Conn> c, Clock::duration idle_limit,
                                       std::size_t max_in_flight) {
  auto ex = co_await asio::this_coro::executor;
  auto stopper = st->add_stopper([ex, weak = std::weak_ptr(c)] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) {
        boost::system::error_code ignored;
        c->sock.shutdown(tcp::socket::shutdown_receive, ignored);
      }
    });
  });
  asio::co_spawn(ex, watch_idle(c, idle_limit), asio::detached);
  std::array<std::uint8_t, 2> len{};
  while (!st->stopping) {
    auto [e1, n1] = co_await asio::async_read(c->sock, asio::buffer(len), kTuple);
    if (e1) break;
    Bytes msg((std::size_t{len[0]} << 8) | len[1]);
    auto [e2, n2] = co_await asio::async_read(c->sock, asio::buffer(msg), kTuple);
    if (e2) break;
    c->last = Clock::now();
    while (c->in_flight >= max_in_flight) co_await c->wait_slot();
    ++c->in_flight;
    asio::co_spawn(ex, answer_tcp(TaskGuard(st), st, c, std::move(msg)), asio::detached);
  }
  while (c->in_flight > 0 || c->writing) co_await c->wait_slot();
  st->remove_stopper(stopper);
  c->closed = true;
  c->idle.cancel();
  boost::system::error_code ignored;
  c->sock.close(ignored);
}

asio::awaitable<void> serve_tcp(std::shared_ptr<State> st, std::shared_ptr<tcp::acceptor> acc,
                                Clock::duration idle_limit, std::size_t max_in_flight) {
  auto ex = co_await asio::this_coro::executor;
  auto stopper = cancel_on_stop(*st, ex, std::weak_ptr(acc));
  asio::steady_timer pause(ex);
  while (!st->stopping) {
    auto [ec, sock] = co_await acc->async_accept(kTuple);
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors and the like: the condition passes, so wait a little and go on.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto strand = asio::make_strand(acc->get_executor());
    auto conn = std::make_shared<Conn>(std::move(sock), strand);
    asio::co_spawn(strand, serve_connection(TaskGuard(st), st, std::move(conn), idle_limit, max_in_flight),
                   asio::detached);
  }
  st->remove_stopper(stopper);
  boost::system::error_code ignored;
  acc->close(ignored);
  st->loop_ended(std::nullopt);
}

}  // namespace

DnsServer::DnsServer(std::shared_ptr<DnsBackend> backend)
    : state_(std::make_shared<State>(std::move(backend))) {}
DnsServer::~DnsServer() = default;
DnsServer::DnsServer(DnsServer&&) noexcept = default;
DnsServer& DnsServer::operator=(DnsServer&&) noexcept = default;

void DnsServer::register_udp(udp::socket socket) {
  auto strand = asio::make_strand(socket.get_executor());
  auto sock = std::make_shared<udp::socket>(std::move(socket));
  ++state_->loops;
  asio::co_spawn(strand, serve_udp(state_, std::move(sock)), asio::detached);
}

void DnsServer::register_tcp(tcp::acceptor acceptor, Clock::duration idle_limit,
                             std::size_t max_in_flight) {
  auto strand = asio::make_strand(acceptor.get_executor());
  auto acc = std::make_shared<tcp::acceptor>(std::move(acceptor));
  ++state_->loops;
  asio::co_spawn(strand, serve_tcp(state_, std::move(acc), idle_limit, std::max<std::size_t>(1, max_in_flight)),
                 asio::detached);
}

asio::awaitable<Result<void>> DnsServer::wait_ended() {
  auto st = state_;
  auto rx = st->events->subscribe();
  while (true) {
    {
      std::lock_guard lock(st->mu);
      if (st->failure) co_return std::unexpected(*st->failure);
    }
    if (st->loops == 0) co_return Result<void>{};
    if (!co_await rx.changed()) co_return Result<void>{};
    rx.borrow_and_update();
  }
}

asio::awaitable<Result<void>> DnsServer::shutdown_gracefully() {
  auto st = state_;
  auto rx = st->events->subscribe();
  st->begin_stop();
  while (st->loops > 0 || st->tasks > 0) {
    if (!co_await rx.changed()) break;
    rx.borrow_and_update();
  }
  co_return Result<void>{};
}

}  // namespace qel::dns
