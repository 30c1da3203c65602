// A watch channel: the latest value with a version, observed by any number of receivers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/detail/waiters.h"

namespace qel::rt {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}

  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaiterList waiters;

  // True: a newer version exists; false: closed with nothing unseen; nullopt: wait.
  std::optional<bool> poll(std::uint64_t seen) {
    std::lock_guard lock(mu);
    if (version > seen) return true;
    if (!sender_alive) return false;
    return std::nullopt;
  }
};

template <class T>
boost::asio::awaitable<bool> watch_changed(std::shared_ptr<WatchState<T>> st,
                                           std::uint64_t seen) {
  auto& s = *st;
  for (;;) {
    if (auto r = s.poll(seen)) co_return *r;
    co_await async_wait(
        st, s.mu, s.waiters, [&] { return s.version > seen || !s.sender_alive; },
        boost::asio::use_awaitable);
  }
}

}  // namespace detail

// Copyable; each copy keeps its own "last seen" version.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.st_, o.seen_) {}
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    --st_->receivers;
  }

  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // The latest value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version > seen_;
  }
  // True once a version newer than the last seen exists (marks nothing: call
  // borrow_and_update); false when the sender is gone and nothing unseen remains.
  boost::asio::awaitable<bool> changed() const { return detail::watch_changed(st_, seen_); }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_;
};

// Move-only, single sender; receivers see the channel closed once it is gone.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  void send(T v) {
    std::lock_guard lock(st_->mu);
    st_->value = std::move(v);
    bump_locked();
  }
  void send_modify(const std::function<void(T&)>& modify) {
    std::lock_guard lock(st_->mu);
    modify(st_->value);
    bump_locked();
  }
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t v;
    {
      std::lock_guard lock(st_->mu);
      v = st_->version;
    }
    return WatchReceiver<T>(st_, v);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

 private:
  void bump_locked() {
    ++st_->version;
    st_->waiters.wake_all();
  }
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->sender_alive = false;
    st_->waiters.wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

// The first receiver has seen `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(st, 0);
  return {WatchSender<T>(std::move(st)), std::move(rx)};
}

}  // namespace qel::rt
