// Broadcast channel: every receiver sees every item sent after it subscribed, from a
// bounded ring; a receiver that falls behind is told how many items it missed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/detail/waiters.h"

namespace qel::rt {

// Exactly one of: a value; lagged > 0 (this many items were missed, the receiver goes on
// from the oldest item still held); closed (all senders gone and nothing left); empty
// (try_recv only: nothing ready yet).
template <class T>
struct BroadcastRecv {
  std::optional<T> value;
  std::uint64_t lagged = 0;
  bool closed = false;
  bool empty = false;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) { assert(cap > 0); }

  std::mutex mu;
  std::deque<T> ring;
  std::uint64_t next_seq = 0;  // sequence number of the next item sent
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaiterList waiters;

  std::uint64_t oldest_locked() const { return next_seq - ring.size(); }

  // Nothing ready gives `empty`.
  BroadcastRecv<T> poll_locked(std::uint64_t& pos) const {
    BroadcastRecv<T> r;
    const std::uint64_t oldest = oldest_locked();
    if (pos < oldest) {
      r.lagged = oldest - pos;
      pos = oldest;
    } else if (pos < next_seq) {
      r.value.emplace(ring[pos - oldest]);
      ++pos;
    } else if (senders == 0) {
      r.closed = true;
    } else {
      r.empty = true;
    }
    return r;
  }
};

}  // namespace detail

// Movable. Do not move or destroy it while a recv() on it is pending.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t pos)
      : st_(std::move(st)), pos_(pos) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : st_(std::move(o.st_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      pos_ = o.pos_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  boost::asio::awaitable<BroadcastRecv<T>> recv() {
    auto st = st_;
    auto& s = *st;
    for (;;) {
      auto r = try_recv();
      if (!r.empty) co_return r;
      co_await detail::async_wait(
          st, s.mu, s.waiters, [&] { return pos_ < s.next_seq || s.senders == 0; },
          boost::asio::use_awaitable);
    }
  }

  BroadcastRecv<T> try_recv() {
    std::lock_guard lock(st_->mu);
    return st_->poll_locked(pos_);
  }

 private:
  void release() {
    if (!st_) return;
    auto st = std::move(st_);  // outlives the lock: it may hold the last reference
    std::lock_guard lock(st->mu);
    --st->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t pos_;
};

// Copyable; the channel closes when the last copy goes.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) st_->waiters.wake_all();
  }

  // Returns how many receivers will see the item. The item is kept in the ring even with
  // none (a later subscriber does not see it, though).
  std::size_t send(T v) const {
    std::optional<T> evicted;  // destroyed outside the lock
    std::lock_guard lock(st_->mu);
    if (st_->ring.size() == st_->capacity) {
      evicted.emplace(std::move(st_->ring.front()));
      st_->ring.pop_front();
    }
    st_->ring.push_back(std::move(v));
    ++st_->next_seq;
    st_->waiters.wake_all();
    return st_->receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver<T>(st_, st_->next_seq);
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  st->receivers = 1;
  BroadcastReceiver<T> rx(st, 0);
  return {BroadcastSender<T>(std::move(st)), std::move(rx)};
}

}  // namespace qel::rt
