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

#include <cstring>

#include <array>
#include <cerrno>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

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

namespace {
// What the server keeps of each open TCP connection for its cap: when the connection last made
// progress, whether answers are under way, and how to close it. Read from any thread.
struct ConnEntry {
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  std::atomic<std::size_t> in_flight{0};
  std::function<void()> shed;  // closes the connection on its strand; set before it starts

  void touch() { last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point last_progress() const {
    return Clock::time_point(Clock::duration(last.load(std::memory_order_relaxed)));
  }
};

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
  // The open TCP connections. Past `max`, the idlest is shed: the one without answers under
  // way that made progress longest ago (any, when all have answers under way).
  std::mutex conns_mu;
  std::uint64_t next_conn = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnEntry>> conns;

  std::uint64_t remember_connection(std::shared_ptr<ConnEntry> entry, std::size_t max) {
    std::function<void()> shed;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(conns_mu);
      if (max > 0 && conns.size() >= max) {
        auto idlest = conns.begin();
        auto rank = [](const ConnEntry& e) {
          return std::pair{e.in_flight.load() > 0, e.last.load()};
        };
        for (auto it = conns.begin(); it != conns.end(); ++it) {
          if (rank(*it->second) < rank(*idlest->second)) idlest = it;
        }
        shed = idlest->second->shed;
        conns.erase(idlest);
      }
      id = ++next_conn;
      conns.emplace(id, std::move(entry));
    }
    if (shed) shed();
    return id;
  }
  void forget_connection(std::uint64_t id) {
    std::lock_guard lock(conns_mu);
    conns.erase(id);
  }
  std::size_t connections() {
    std::lock_guard lock(conns_mu);
    return conns.size();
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

bool transient_udp_error(int err) {
  return err == ECONNREFUSED || err == ECONNRESET || err == EMSGSIZE || err == EINTR;
}

// Datagrams read with one system call.
constexpr std::size_t kUdpBatch = 64;
// Batches read in one turn before the loop lets other work of the runtime run.
constexpr int kUdpTurn = 4;
// A UDP request may be as large as a datagram can be.
constexpr std::size_t kUdpRequestMax = 65536;

// The sender or receiver a message header names.
udp::endpoint endpoint_of(const msghdr& header) {
  udp::endpoint ep;
  std::memcpy(ep.data(), header.msg_name, std::min<std::size_t>(header.msg_namelen, ep.capacity()));
  ep.resize(header.msg_namelen);
  return ep;
}

// The buffers of one UDP socket, allocated once. Request buffers are large but only the bytes
// that arrive are ever touched.
struct UdpBatch {
  UdpBatch()
      : requests(new std::uint8_t[kUdpBatch * kUdpRequestMax]),  // left uninitialised: untouched
        responses(new std::uint8_t[kUdpBatch * kUdpResponseMax]) {
    for (std::size_t i = 0; i < kUdpBatch; ++i) {
      in_iov[i] = {requests.get() + i * kUdpRequestMax, kUdpRequestMax};
      in[i].msg_hdr.msg_iov = &in_iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = &peers[i];
    }
  }
  std::span<const std::uint8_t> request(std::size_t i) const {
    return {requests.get() + i * kUdpRequestMax, in[i].msg_len};
  }
  std::span<std::uint8_t> response_slot(std::size_t j) {
    return {responses.get() + j * kUdpResponseMax, kUdpResponseMax};
  }
  udp::endpoint peer(std::size_t i) const { return endpoint_of(in[i].msg_hdr); }
  void add_reply(std::size_t i, std::size_t size) {
    const std::size_t j = replies;
    out_iov[j] = {responses.get() + j * kUdpResponseMax, size};
    out[j].msg_hdr = {};
    out[j].msg_hdr.msg_iov = &out_iov[j];
    out[j].msg_hdr.msg_iovlen = 1;
    out[j].msg_hdr.msg_name = &peers[i];
    out[j].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
    ++replies;
  }

  std::unique_ptr<std::uint8_t[]> requests;
  std::unique_ptr<std::uint8_t[]> responses;
  std::array<sockaddr_storage, kUdpBatch> peers{};
  std::array<iovec, kUdpBatch> in_iov{};
  std::array<iovec, kUdpBatch> out_iov{};
  std::array<mmsghdr, kUdpBatch> in{};
  std::array<mmsghdr, kUdpBatch> out{};
  std::size_t replies = 0;
};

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

// Sends the replies of one batch with as few system calls as the kernel allows; a reply that
// would block goes out later on a task of its own.
void send_udp_replies(const std::shared_ptr<State>& st, const asio::any_io_executor& ex,
                      const std::shared_ptr<udp::socket>& sock, UdpBatch& batch) {
  std::size_t next = 0;
  const std::size_t count = batch.replies;
  while (next < count) {
    const int sent = ::sendmmsg(sock->native_handle(), batch.out.data() + next,
                                static_cast<unsigned>(count - next), MSG_DONTWAIT);
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      for (; next < count; ++next) {
        const auto& iov = batch.out_iov[next];
        const auto* data = static_cast<const std::uint8_t*>(iov.iov_base);
        asio::co_spawn(ex,
                       send_udp(TaskGuard(st), sock, Bytes(data, data + iov.iov_len),
                                endpoint_of(batch.out[next].msg_hdr)),
                       asio::detached);
      }
      break;
    }
    log_not_sent(boost::system::error_code(errno, boost::system::system_category()));
    ++next;  // this reply is lost; the rest still go
  }
  batch.replies = 0;
}

// Answers the datagrams `from`..`to` of the batch: in place into the batch's response slots
// when no wait is needed, else on a task of their own (forwarding, a server lookup).
void answer_batch(const std::shared_ptr<State>& st, const asio::any_io_executor& ex,
                  const std::shared_ptr<udp::socket>& sock, UdpBatch& batch, std::size_t from,
                  std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    auto prepared = prepare_dns_response(*st->backend, batch.request(i), Transport::Udp,
                                         batch.response_slot(batch.replies));
    if (prepared.deferred) {
      asio::co_spawn(ex, answer_udp(TaskGuard(st), st, sock, std::move(*prepared.deferred), batch.peer(i)),
                     asio::detached);
    } else if (prepared.written > 0) {
      batch.add_reply(i, prepared.written);
    }
  }
}

// Reads without blocking as many datagrams as wait, up to a batch, after the first `from`;
// the number in the batch, or none with the error that stopped it (EAGAIN when none waited).
std::size_t receive_batch(udp::socket& sock, UdpBatch& batch, std::size_t from, int& err) {
  for (std::size_t i = from; i < kUdpBatch; ++i) batch.in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  while (true) {
    const int n = ::recvmmsg(sock.native_handle(), batch.in.data() + from,
                             static_cast<unsigned>(kUdpBatch - from), MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      err = 0;
      return from + static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    err = errno;
    return from;
  }
}

// Most questions are answered at once (screened out, or answered by the backend without a
// wait), in the receive loop itself: batches of datagrams come in with one system call and
// their answers go out with one more. The loop waits through the runtime only when the socket
// is empty; only questions that need a wait get a task of their own.
asio::awaitable<void> serve_udp(std::shared_ptr<State> st, std::shared_ptr<udp::socket> sock) {
  auto ex = co_await asio::this_coro::executor;
  auto stopper = cancel_on_stop(*st, ex, std::weak_ptr(sock));
  auto batch = std::make_unique<UdpBatch>();
  std::optional<Error> failure;
  boost::system::error_code ec;
  sock->non_blocking(true, ec);  // the receives and sends below must not block
  if (ec) failure = Error("set UDP socket non-blocking: " + ec.message());
  while (!failure && !st->stopping) {
    // Waits for the next datagram, read at once when one is there already. This is also how a
    // long run of batches yields to the runtime's other work: the completion goes through its
    // queue.
    udp::endpoint peer;
    auto [rec, n] = co_await sock->async_receive_from(asio::buffer(batch->requests.get(), kUdpRequestMax),
                                                      peer, kTuple);
    if (rec == asio::error::operation_aborted) break;
    if (rec) {
      if (transient_udp_error(rec.value())) continue;
      failure = Error("receive on UDP socket: " + rec.message());
      break;
    }
    auto& first = batch->in[0];
    std::memcpy(first.msg_hdr.msg_name, peer.data(), peer.size());
    first.msg_hdr.msg_namelen = static_cast<socklen_t>(peer.size());
    first.msg_len = static_cast<unsigned>(n);
    std::size_t count = 1;
    for (int turn = 0; turn < kUdpTurn && !st->stopping; ++turn) {
      int err = 0;
      count = receive_batch(*sock, *batch, count, err);
      if (err != 0 && err != EAGAIN && err != EWOULDBLOCK && !transient_udp_error(err)) {
        failure = Error("receive on UDP socket: " +
                        boost::system::error_code(err, boost::system::system_category()).message());
      }
      answer_batch(st, ex, sock, *batch, 0, count);
      if (batch->replies > 0) send_udp_replies(st, ex, sock, *batch);
      const bool drained = count < kUdpBatch;
      count = 0;
      if (drained || failure) break;
    }
  }
  st->remove_stopper(stopper);
  st->loop_ended(std::move(failure));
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

void DnsServer::register_udp(udp::socket socket) {
  auto strand = asio::make_strand(socket.get_executor());
  auto sock = std::make_shared<udp::socket>(std::move(socket));
  ++state_->loops;
  asio::co_spawn(strand, serve_udp(state_, std::move(sock)), asio::detached);
}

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
