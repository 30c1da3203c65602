#include "dns/udp_path.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dns/backend.h"
#include "dns/listen.h"
#include "dns/server_state.h"
#include "rt/notify.h"

namespace qel::dns {

namespace asio = boost::asio;
using asio::ip::udp;
using State = DnsServer::State;

namespace {

// Datagrams read, and replies sent, with one system call.
constexpr std::size_t kUdpBatch = 64;
// Batches read in one turn before the path looks for returned replies and a stop.
constexpr int kUdpTurn = 4;
// A UDP request may be as large as a datagram can be.
constexpr std::size_t kUdpRequestMax = 65536;

bool transient_udp_error(int err) {
  return err == ECONNREFUSED || err == ECONNRESET || err == EMSGSIZE || err == EINTR;
}

boost::system::error_code errno_code(int err) {
  return boost::system::error_code(err, boost::system::system_category());
}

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
  // The reply to datagram `i`, written into the next response slot.
  void add_reply(std::size_t i, std::size_t size) {
    const std::size_t j = replies++;
    set_out(j, responses.get() + j * kUdpResponseMax, size, &peers[i], in[i].msg_hdr.msg_namelen);
  }
  // Points the outgoing message `j` at `size` bytes for `peer`.
  void set_out(std::size_t j, void* data, std::size_t size, void* peer, socklen_t peer_size) {
    out_iov[j] = {data, size};
    out[j].msg_hdr = {};
    out[j].msg_hdr.msg_iov = &out_iov[j];
    out[j].msg_hdr.msg_iovlen = 1;
    out[j].msg_hdr.msg_name = peer;
    out[j].msg_hdr.msg_namelen = peer_size;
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

struct QueuedReply {
  Bytes bytes;
  udp::endpoint peer;
};

struct WaitingQuestion {
  DeferredRequest request;
  udp::endpoint peer;
};

// Sends `count` messages without blocking, as few system calls as the kernel allows; the number
// dealt with (sent, or lost to an error that is logged) before the socket had no more room.
std::size_t send_messages(int fd, mmsghdr* messages, std::size_t count) {
  std::size_t next = 0;
  while (next < count) {
    const int sent = ::sendmmsg(fd, messages + next, static_cast<unsigned>(count - next), MSG_DONTWAIT);
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    log_not_sent(errno_code(errno));
    ++next;  // this reply is lost; the rest still go
  }
  return next;
}

}  // namespace

struct UdpPath::Impl {
  Impl(State& s, udp::socket socket) : st(s), runtime(socket.get_executor()) {
    boost::system::error_code ec;
    fd = socket.release(ec);
    if (ec) {
      fd = -1;
      failure = Error("serve UDP socket: " + ec.message());
    }
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0 && !failure) failure = Error("serve UDP socket: " + errno_code(errno).message());
  }
  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "qel-dns-udp");
    try {
      serve();
    } catch (const std::exception& e) {
      failure = Error(std::string("serve UDP socket: ") + e.what());
    }
    end_receiving();
    st.remove_stopper(stopper);
    st.loop_ended(std::move(failure));
  }

  // Any thread: wakes the path's thread, once until it has looked.
  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
  }

  // Any thread: stop receiving; the replies of answers under way still go out.
  void request_stop() {
    stop_requested = true;
    signal();
  }

  // Any thread: ends the path at once, whatever is under way.
  void quit() {
    quitting = true;
    signal();
  }

  // Waits for the socket or a wake-up, level-triggered: a turn that leaves datagrams waiting
  // comes straight back. Receives while the path receives and every reply found room; waits
  // for room while replies wait; after a stop, only until the answers under way are sent.
  void serve() {
    bool listening = !failure;
    while (!quitting) {
      if (listening && (failure || stop_requested)) {
        listening = false;
        end_receiving();
      }
      if (!outbox.empty()) flush_outbox();
      if (!listening && outbox.empty() && answers_done()) return;
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, 0, 0}};
      if (!outbox.empty()) {
        fds[1].events = POLLOUT;
      } else if (listening) {
        fds[1].events = POLLIN;
      }
      if (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR && !failure) failure = Error("wait on UDP socket: " + errno_code(errno).message());
        continue;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake_fd, &count, sizeof count);
        take_replies();
      }
      if (fds[1].revents & POLLNVAL) {
        if (!failure) failure = Error("receive on UDP socket: bad descriptor");
        listening = false;
        end_receiving();
        outbox.clear();
        continue;
      }
      if (listening && outbox.empty() && (fds[1].revents & (POLLIN | POLLERR))) drain();
    }
  }

  // Reads, answers and replies until the socket is empty or a turn is over.
  void drain() {
    for (int turn = 0; turn < kUdpTurn && !stop_requested; ++turn) {
      int err = 0;
      const std::size_t count = receive(err);
      if (count > 0) answer(count);
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err != 0 && !transient_udp_error(err)) {
        failure = Error("receive on UDP socket: " + errno_code(err).message());
        return;
      }
      if ((err == 0 && count < kUdpBatch) || !outbox.empty()) return;  // empty, or no room
    }
  }

  // Reads without blocking as many datagrams as wait, up to a batch; the number read, or none
  // with the error that stopped it (EAGAIN when none waited).
  std::size_t receive(int& err) {
    for (auto& message : batch->in) message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    while (true) {
      const int n = ::recvmmsg(fd, batch->in.data(), static_cast<unsigned>(kUdpBatch), MSG_DONTWAIT, nullptr);
      if (n >= 0) {
        err = 0;
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      err = errno;
      return 0;
    }
  }

  // Answers the first `count` datagrams of the batch: in place into the batch's response
  // slots when no wait is needed, else on the runtime; then sends the batch's replies.
  void answer(std::size_t count) {
    std::vector<WaitingQuestion> waiting;
    for (std::size_t i = 0; i < count; ++i) {
      auto prepared = prepare_dns_response(*st.backend, batch->request(i), Transport::Udp,
                                           batch->response_slot(batch->replies));
      if (prepared.deferred) {
        waiting.push_back(WaitingQuestion{std::move(*prepared.deferred), batch->peer(i)});
      } else if (prepared.written > 0) {
        batch->add_reply(i, prepared.written);
      }
    }
    if (!waiting.empty()) hand_on(std::move(waiting));
    const std::size_t sent = send_messages(fd, batch->out.data(), batch->replies);
    for (std::size_t j = sent; j < batch->replies; ++j) {
      const auto& iov = batch->out_iov[j];
      const auto* data = static_cast<const std::uint8_t*>(iov.iov_base);
      outbox.push_back(QueuedReply{Bytes(data, data + iov.iov_len), endpoint_of(batch->out[j].msg_hdr)});
    }
    batch->replies = 0;
  }

  void hand_on(std::vector<WaitingQuestion> waiting) {
    {
      std::lock_guard lock(mu);
      outstanding += waiting.size();
      for (auto& question : waiting) questions.push_back(std::move(question));
    }
    questions_ready.notify_one();
  }

  // Sends what the socket takes of the queued replies, oldest first.
  void flush_outbox() {
    while (!outbox.empty()) {
      const std::size_t count = std::min(outbox.size(), kUdpBatch);
      for (std::size_t j = 0; j < count; ++j) {
        auto& reply = outbox[j];
        batch->set_out(j, reply.bytes.data(), reply.bytes.size(), reply.peer.data(),
                       static_cast<socklen_t>(reply.peer.size()));
      }
      const std::size_t done = send_messages(fd, batch->out.data(), count);
      outbox.erase(outbox.begin(), outbox.begin() + static_cast<std::ptrdiff_t>(done));
      if (done < count) return;
    }
  }

  void take_replies() {
    std::vector<QueuedReply> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(replies);
      wake_signalled = false;
    }
    for (auto& reply : taken) outbox.push_back(std::move(reply));
  }

  bool answers_done() {
    std::lock_guard lock(mu);
    return outstanding == 0 && replies.empty();
  }

  // Any thread: the reply of a question handed on, or none when its answer ended without one.
  void give_back(std::optional<QueuedReply> reply) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      if (reply) replies.push_back(std::move(*reply));
      --outstanding;
      wake = !std::exchange(wake_signalled, true);
    }
    if (wake) signal();
  }

  void end_receiving() {
    {
      std::lock_guard lock(mu);
      if (!receiving) return;
      receiving = false;
    }
    questions_ready.notify_one();
  }

  State& st;
  asio::any_io_executor runtime;  // runs the answers that wait
  int fd = -1;                    // the socket
  int wake_fd = -1;               // an eventfd: replies came back, or stop
  std::unique_ptr<UdpBatch> batch = std::make_unique<UdpBatch>();
  std::deque<QueuedReply> outbox;  // replies the socket had no room for yet
  std::optional<Error> failure;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> quitting{false};
  std::uint64_t stopper = 0;
  rt::Notify questions_ready;

  std::mutex mu;  // guards the members below, shared with the runtime's tasks
  std::vector<WaitingQuestion> questions;  // handed on, not yet taken by the runtime
  std::size_t outstanding = 0;             // handed on, reply not yet back
  std::vector<QueuedReply> replies;        // back, for the path's thread to send
  bool receiving = true;                   // false: no more questions come
  bool wake_signalled = false;

  std::thread thread;
};

namespace {

// Gives the question's slot back to the path however its answer ends.
class ReplyTicket {
 public:
  explicit ReplyTicket(UdpPath::Impl* path) : path_(path) {}
  ReplyTicket(ReplyTicket&& other) noexcept : path_(std::exchange(other.path_, nullptr)) {}
  ReplyTicket& operator=(ReplyTicket&&) = delete;
  ~ReplyTicket() {
    if (path_) path_->give_back(std::nullopt);
  }
  void send(Bytes response, udp::endpoint peer) {
    std::exchange(path_, nullptr)->give_back(QueuedReply{std::move(response), peer});
  }

 private:
  UdpPath::Impl* path_;
};

// Each task takes a guard made before it was spawned, so a shutdown never sees a task that
// was spawned but has not started yet as finished. The guard keeps the state, and with it the
// path, alive.
asio::awaitable<void> answer_waiting_question([[maybe_unused]] TaskGuard guard, std::shared_ptr<State> st,
                                              ReplyTicket ticket, WaitingQuestion question) {
  auto response = co_await finish_dns_request(*st->backend, std::move(question.request));
  ticket.send(std::move(response), question.peer);
}

// On the runtime: starts a task for each question the path hands on, until it receives no more.
asio::awaitable<void> hand_on_questions([[maybe_unused]] TaskGuard guard, std::shared_ptr<State> st,
                                        UdpPath::Impl* path) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    std::vector<WaitingQuestion> taken;
    bool ended = false;
    {
      std::lock_guard lock(path->mu);
      taken.swap(path->questions);
      ended = !path->receiving;
    }
    for (auto& question : taken) {
      asio::co_spawn(ex, answer_waiting_question(TaskGuard(st), st, ReplyTicket(path), std::move(question)),
                     asio::detached);
    }
    if (ended) co_return;
    co_await path->questions_ready.notified();
  }
}

}  // namespace

UdpPath::UdpPath(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpPath::~UdpPath() {
  assert(impl_->thread.get_id() != std::this_thread::get_id());
  if (!impl_->thread.joinable()) return;
  impl_->quit();
  impl_->thread.join();
}

void UdpPath::start(const std::shared_ptr<State>& st, udp::socket socket) {
  auto owned = std::make_unique<Impl>(*st, std::move(socket));
  Impl* path = owned.get();
  ++st->loops;
  {
    std::lock_guard lock(st->mu);
    st->udp_paths.push_back(std::unique_ptr<UdpPath>(new UdpPath(std::move(owned))));
  }
  path->stopper = st->add_stopper([path] { path->request_stop(); });
  asio::co_spawn(asio::make_strand(path->runtime), hand_on_questions(TaskGuard(st), st, path), asio::detached);
  try {
    path->thread = std::thread([path] { path->run(); });
  } catch (const std::system_error& e) {
    path->end_receiving();
    st->loop_ended(Error(std::string("start UDP thread: ") + e.what()));
  }
}

}  // namespace qel::dns
