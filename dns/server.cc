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

#include <cstring>

#include <mutex>
#include <optional>

#include "dns/backend.h"
#include "dns/listen.h"
#include "dns/server_state.h"
#include "dns/udp_path.h"
#include "rt/watch.h"

namespace qel::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using State = DnsServer::State;

// At shutdown, cancels the pending accept of `acc` on its strand `ex`.
std::uint64_t cancel_accept_on_stop(State& st, const asio::any_io_executor& ex,
                                    std::weak_ptr<tcp::acceptor> acc) {
  return st.add_stopper([ex, acc] {
    asio::post(ex, [acc] {
      if (auto a = acc.lock()) {
        boost::system::error_code ignored;
        a->cancel(ignored);
      }
    });
  });
}

// One TCP connection; every member is touched only on the connection's strand.
struct Conn {
  Conn(tcp::socket s, const asio::any_io_executor& ex, std::shared_ptr<ConnEntry> e)
      : sock(std::move(s)), idle(ex), slot(ex), entry(std::move(e)) {}
  tcp::socket sock;
  asio::steady_timer idle;
  asio::steady_timer slot;  // wakes the reader: an answer finished, or a write made room
  std::shared_ptr<ConnEntry> entry;
  std::size_t in_flight = 0;  // answers that wait (forwarding, a server lookup)
  bool writing = false;
  bool closed = false;
  Bytes out;      // framed responses not yet handed to a write
  Bytes sending;  // the ones being written

  void wake_reader() { slot.cancel(); }
  asio::awaitable<void> wait_slot() {
    slot.expires_at(Clock::time_point::max());
    co_await slot.async_wait(kTuple);
  }
  void close() {
    boost::system::error_code ignored;
    sock.close(ignored);
  }
  // A write failed: nothing more goes out on this connection.
  void write_failed(const boost::system::error_code& ec) {
    log_not_sent(ec);
    closed = true;
    close();
  }
  void append(std::span<const std::uint8_t> response) {
    out.push_back(static_cast<std::uint8_t>(response.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(response.size()));
    out.insert(out.end(), response.begin(), response.end());
  }
};

// Responses of one connection waiting to be written, past which the connection reads no
// further request until the client has taken some: a client that sends without reading holds
// this much, not more.
constexpr std::size_t kTcpPendingOutput = 256 * 1024;
constexpr std::size_t kTcpReadChunk = 16 * 1024;

// A response is written here first: the largest one the transport allows, once per thread.
std::span<std::uint8_t> tcp_scratch() {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kTcpResponseLimit]);
  return {buf.get(), kTcpResponseLimit};
}

// Writes what the connection has queued, until nothing is left; progress counts as activity.
asio::awaitable<void> flush(std::shared_ptr<Conn> c) {
  c->writing = true;
  while (!c->out.empty() && !c->closed) {
    std::swap(c->out, c->sending);
    c->out.clear();
    std::size_t done = 0;
    while (done < c->sending.size()) {
      auto [ec, n] = co_await c->sock.async_write_some(
          asio::buffer(c->sending.data() + done, c->sending.size() - done), kTuple);
      if (ec) {
        c->write_failed(ec);
        break;
      }
      done += n;
      c->entry->touch();
    }
    c->sending.clear();
    c->wake_reader();
  }
  c->out.clear();
  c->writing = false;
  c->wake_reader();
}

// Writes what the connection has queued: at once as far as the socket takes it (the usual
// case, with no task), the rest on a task that waits for room.
void start_flush(const asio::any_io_executor& ex, const std::shared_ptr<Conn>& c) {
  if (c->writing || c->out.empty() || c->closed) return;
  boost::system::error_code ec;
  const std::size_t n = c->sock.write_some(asio::buffer(c->out), ec);  // the socket is non-blocking
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    c->write_failed(ec);
    c->out.clear();
    return;
  }
  if (!ec) {
    c->entry->touch();
    if (n == c->out.size()) {
      c->out.clear();
      return;
    }
    c->out.erase(c->out.begin(), c->out.begin() + static_cast<std::ptrdiff_t>(n));
  }
  c->writing = true;
  asio::co_spawn(ex, flush(c), asio::detached);
}

asio::awaitable<void> answer_tcp([[maybe_unused]] TaskGuard guard, std::shared_ptr<State> st,
                                 std::shared_ptr<Conn> c, DeferredRequest request) {
  auto response = co_await finish_dns_request(*st->backend, std::move(request));
  if (!c->closed) {
    c->append(response);
    start_flush(co_await asio::this_coro::executor, c);
  }
  --c->in_flight;
  --c->entry->in_flight;
  c->wake_reader();
}

void start_answer(const std::shared_ptr<State>& st, const std::shared_ptr<Conn>& c,
                  const asio::any_io_executor& ex, DeferredRequest request) {
  ++c->in_flight;
  ++c->entry->in_flight;
  asio::co_spawn(ex, answer_tcp(TaskGuard(st), st, c, std::move(request)), asio::detached);
}

// Closes the connection after `limit` without progress (a request read, response bytes
// written) while no answer is under way.
asio::awaitable<void> watch_idle(std::shared_ptr<Conn> c, Clock::duration limit) {
  while (!c->closed) {
    if (c->in_flight > 0) {
      c->idle.expires_after(limit);
    } else {
      c->idle.expires_at(c->entry->last_progress() + limit);
    }
    co_await c->idle.async_wait(kTuple);
    if (c->closed) break;
    if (c->in_flight == 0 && Clock::now() >= c->entry->last_progress() + limit) {
      c->close();  // ends the pending read and write
      break;
    }
  }
}

// Answers the complete messages of `in` from `pos` on (2-byte length framing), moving `pos`
// past each: answers that need no wait are queued at once, others get a task, at most
// `max_in_flight` at a time. Returns a request that must wait for a free slot first, if any.
std::optional<DeferredRequest> answer_messages(const std::shared_ptr<State>& st,
                                               const std::shared_ptr<Conn>& c,
                                               const asio::any_io_executor& ex,
                                               std::span<const std::uint8_t> in, std::size_t& pos,
                                               std::size_t max_in_flight) {
  while (in.size() - pos >= 2) {
    const std::size_t len = (std::size_t{in[pos]} << 8) | in[pos + 1];
    if (in.size() - pos - 2 < len) break;
    auto message = in.subspan(pos + 2, len);
    pos += 2 + len;
    auto scratch = tcp_scratch();
    auto prepared = prepare_dns_response(*st->backend, message, Transport::Tcp, scratch);
    if (prepared.written > 0) c->append(scratch.first(prepared.written));
    if (!prepared.deferred) continue;
    if (c->in_flight >= max_in_flight) return std::move(prepared.deferred);
    start_answer(st, c, ex, std::move(*prepared.deferred));
  }
  return std::nullopt;
}

asio::awaitable<void> serve_connection([[maybe_unused]] TaskGuard guard, std::shared_ptr<State> st,
                                       std::shared_ptr<Conn> c, std::uint64_t id,
                                       Clock::duration idle_limit, std::size_t max_in_flight) {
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
  Bytes in(kTcpReadChunk);
  std::size_t have = 0;
  while (!st->stopping && !c->closed) {
    auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(in.data() + have, in.size() - have), kTuple);
    if (ec) break;
    have += n;
    c->entry->touch();
    std::size_t used = 0;
    while (auto waiting = answer_messages(st, c, ex, std::span(in.data(), have), used, max_in_flight)) {
      start_flush(ex, c);  // answers given so far go out while this one waits for a slot
      while (c->in_flight >= max_in_flight && !c->closed) co_await c->wait_slot();
      if (c->closed) break;
      start_answer(st, c, ex, std::move(*waiting));
    }
    std::memmove(in.data(), in.data() + used, have - used);
    have -= used;
    if (have >= 2) {
      const std::size_t need = 2 + ((std::size_t{in[0]} << 8) | in[1]);
      if (need > in.size()) in.resize(need);
    }
    start_flush(ex, c);
    while (c->out.size() + c->sending.size() > kTcpPendingOutput && !c->closed) co_await c->wait_slot();
  }
  while ((c->in_flight > 0 || c->writing) && !c->closed) co_await c->wait_slot();
  st->remove_stopper(stopper);
  st->forget_connection(id);
  c->closed = true;
  c->idle.cancel();
  c->close();
}

asio::awaitable<void> serve_tcp(std::shared_ptr<State> st, std::shared_ptr<tcp::acceptor> acc,
                                TcpLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto stopper = cancel_accept_on_stop(*st, ex, std::weak_ptr(acc));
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
    // Responses go out as soon as they are written: with Nagle's algorithm the second response
    // of a connection waits for the client's delayed acknowledgement of the first (about 40 ms).
    boost::system::error_code nodelay_ec;
    sock.set_option(tcp::no_delay(true), nodelay_ec);
    // Responses are written at once where the socket has room; never a blocking write.
    boost::system::error_code non_blocking_ec;
    sock.non_blocking(true, non_blocking_ec);
    if (non_blocking_ec) continue;  // the socket closes as it goes out of scope
    auto strand = asio::make_strand(acc->get_executor());
    auto entry = std::make_shared<ConnEntry>();
    auto conn = std::make_shared<Conn>(std::move(sock), strand, entry);
    entry->shed = [strand, weak = std::weak_ptr(conn)] {
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) c->close();
      });
    };
    auto id = st->remember_connection(std::move(entry), limits.max_connections);
    asio::co_spawn(strand,
                   serve_connection(TaskGuard(st), st, std::move(conn), id, limits.idle,
                                    std::max<std::size_t>(1, limits.max_in_flight)),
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

void DnsServer::register_udp(udp::socket socket) { UdpPath::start(state_, std::move(socket)); }

void DnsServer::register_tcp(tcp::acceptor acceptor, TcpLimits limits) {
  auto strand = asio::make_strand(acceptor.get_executor());
  auto acc = std::make_shared<tcp::acceptor>(std::move(acceptor));
  ++state_->loops;
  asio::co_spawn(strand, serve_tcp(state_, std::move(acc), limits), asio::detached);
}

std::size_t DnsServer::tcp_connections() const { return state_->connections(); }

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
