// One value, sent once, from one task to another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/detail/waiters.h"

namespace qel::rt {

namespace detail {

// State shared by the two ends and a running recv(); mu guards the other fields. The two flags
// tell each side whether the other has gone.
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaiterList waiters;

  std::optional<T> take() {
    std::lock_guard lock(mu);
    // A plain move would leave the optional engaged; the exchange empties it, so a value is handed
    // out once.
    return std::exchange(value, std::nullopt);
  }
};

// Waits until there is a value or no sender, then takes what is there, which is nullopt in the
// second case. Holding the shared_ptr by value keeps the state alive if the receiver goes during
// the wait.
template <class T>
boost::asio::awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> st) {
  auto& s = *st;
  co_await async_wait(
      st, s.mu, s.waiters, [&s] { return s.value.has_value() || !s.sender_alive; },
      boost::asio::use_awaitable);
  co_return s.take();
}

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    // Without this test, self-assignment would mark the sender as gone on the channel it keeps.
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // False when the receiver is gone (or a value was already sent).
  bool send(T v) {
    if (!st_) return false;
    std::lock_guard lock(st_->mu);
    if (!st_->receiver_alive || st_->value) return false;
    st_->value.emplace(std::move(v));
    st_->waiters.wake_all();
    return true;
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  // A value already sent stays in place, so the receiver can still get it after the sender has
  // gone. A moved-from sender has no state and ends nothing.
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->sender_alive = false;
    st_->waiters.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value; nullopt when the sender went without sending.
  boost::asio::awaitable<std::optional<T>> recv() { return detail::oneshot_recv(st_); }
  std::optional<T> try_recv() {
    return st_->take();
  }

 private:
  void release() {
    if (!st_) return;
    // Locals are destroyed in reverse order, so this must be declared before the lock to outlive
    // it; a destructor of T that uses the same channel then cannot deadlock on mu.
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(st_->mu);
    st_->receiver_alive = false;
    dropped.swap(st_->value);
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

// Each end gets its own reference, and the state is freed with the last one.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace qel::rt
