// Bounded multi-producer, single-consumer queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "rt/detail/waiters.h"

namespace qel::rt {

enum class TrySend { Sent, Full, Closed };

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) { assert(cap > 0); }

  std::mutex mu;
  std::condition_variable_any room;  // for blocking_send
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;
  WaiterList receivers;  // at most one: the single consumer
  WaiterList senders_waiting;
  std::size_t blocked_senders = 0;  // in blocking_send, waiting for room

  bool has_room_locked() const { return closed || items.size() < capacity; }

  // Moves from `v` only when sent. A stop requested before this takes the lock counts as a
  // closed queue.
  TrySend try_push(T& v, const std::stop_token& stop = {}) {
    std::lock_guard lock(mu);
    if (closed || stop.stop_requested()) return TrySend::Closed;
    if (items.size() >= capacity) return TrySend::Full;
    items.push_back(std::move(v));
    receivers.wake_one();
    return TrySend::Sent;
  }

  // Called with mu held after an item left or the queue closed.
  void wake_senders_locked(bool all) {
    if (all) {
      senders_waiting.wake_all();
      room.notify_all();
    } else {
      senders_waiting.wake_one();
      room.notify_one();
    }
  }

  void pass_room_on() {
    std::lock_guard lock(mu);
    wake_senders_locked(false);
  }

  void close() {
    std::lock_guard lock(mu);
    closed = true;
    wake_senders_locked(true);
    receivers.wake_all();
  }

  bool is_drained() {
    std::lock_guard lock(mu);
    return closed && items.empty();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mu);
    if (items.empty()) return std::nullopt;
    std::optional<T> v(std::move(items.front()));
    items.pop_front();
    wake_senders_locked(false);
    return v;
  }
};

template <class T>
boost::asio::awaitable<bool> queue_send(std::shared_ptr<QueueState<T>> st, T v,
                                        std::stop_token stop) {
  auto& s = *st;
  // A stop wakes every waiting sender; the others find no room and wait again.
  std::stop_callback wake_on_stop(stop, [&s] {
    std::lock_guard lock(s.mu);
    s.wake_senders_locked(true);
  });
  for (;;) {
    switch (s.try_push(v, stop)) {
      case TrySend::Sent:
        co_return true;
      case TrySend::Closed:
        co_return false;
      case TrySend::Full:
        break;
    }
    co_await async_wait(
        st, s.mu, s.senders_waiting,
        [&s, &stop] { return s.has_room_locked() || stop.stop_requested(); },
        boost::asio::use_awaitable);
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) {
      s.pass_room_on();  // the room this waiter was woken for goes to the next one
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

template <class T>
boost::asio::awaitable<std::optional<T>> queue_recv(std::shared_ptr<QueueState<T>> st) {
  auto& s = *st;
  for (;;) {
    if (auto v = s.try_pop()) co_return v;
    co_await async_wait(
        st, s.mu, s.receivers,
        [&s] { return !s.items.empty() || s.closed; }, boost::asio::use_awaitable);
    if (s.is_drained()) co_return std::nullopt;
  }
}

}  // namespace detail

// Copyable. The queue closes when the last sender goes (the receiver still gets what was
// queued).
template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  QueueSender(const QueueSender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Waits for room. False when the queue is closed or `stop` is requested (the value is
  // dropped); a stop also ends the wait. Nothing is queued after request_stop() has returned,
  // so one producer can be silenced without closing the queue.
  boost::asio::awaitable<bool> send(T v, std::stop_token stop = {}) const {
    return detail::queue_send(st_, std::move(v), std::move(stop));
  }
  TrySend try_send(T v) const { return st_->try_push(v); }
  // For plain OS threads outside the runtime: blocks until there is room. False when the
  // queue closes or `stop` is requested, which also releases a call already blocked here;
  // as with send, nothing is queued after request_stop() has returned.
  bool blocking_send(T v, std::stop_token stop = {}) const {
    auto& s = *st_;
    std::unique_lock lock(s.mu);
    ++s.blocked_senders;
    s.room.wait(lock, stop, [&s] { return s.has_room_locked(); });
    --s.blocked_senders;
    if (s.closed || stop.stop_requested()) return false;
    s.items.push_back(std::move(v));
    s.receivers.wake_one();
    return true;
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }
  // Senders waiting for room right now, async or blocking (diagnostics and tests).
  std::size_t waiting_senders() const {
    std::lock_guard lock(st_->mu);
    return st_->senders_waiting.size() + st_->blocked_senders;
  }

 private:
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) {
      st_->closed = true;
      st_->receivers.wake_all();
    }
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

// Move-only single consumer. Dropping it closes the queue and drops what is queued.
template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~QueueReceiver() { release(); }

  // nullopt once the queue is closed (by close() or the last sender going) and empty.
  boost::asio::awaitable<std::optional<T>> recv() { return detail::queue_recv(st_); }
  std::optional<T> try_recv() { return st_->try_pop(); }
  // Senders fail from now on; what is already queued can still be received.
  void close() { st_->close(); }

 private:
  void release() {
    if (!st_) return;
    st_->close();
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      dropped.swap(st_->items);
    }
    st_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> queue_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(st), QueueReceiver<T>(st)};
}

}  // namespace qel::rt
