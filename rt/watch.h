// Stand-in for the runtime layer's watch channel,
// following its documented API, until the runtime layer lands; that merge replaces this file.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qel::rt {

namespace watch_detail {
template <class T>
struct S {
  explicit S(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t receivers = 0;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters;
  void wake() {
    std::vector<std::weak_ptr<boost::asio::steady_timer>> ws;
    ws.swap(waiters);
    for (auto& w : ws)
      if (auto t = w.lock()) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};
}  // namespace watch_detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<watch_detail::S<T>> s) : s_(std::move(s)) {
    std::lock_guard l(s_->mu);
    seen_ = s_->version;
    ++s_->receivers;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.s_) { seen_ = o.seen_; }
  WatchReceiver& operator=(const WatchReceiver& o) { s_ = o.s_; seen_ = o.seen_; return *this; }
  ~WatchReceiver() { if (s_) { std::lock_guard l(s_->mu); --s_->receivers; } }
  T borrow() const { std::lock_guard l(s_->mu); return s_->value; }
  T borrow_and_update() { std::lock_guard l(s_->mu); seen_ = s_->version; return s_->value; }
  bool has_changed() const { std::lock_guard l(s_->mu); return s_->version != seen_; }
  boost::asio::awaitable<bool> changed() {
    auto ex = co_await boost::asio::this_coro::executor;
    while (true) {
      auto t = std::make_shared<boost::asio::steady_timer>(ex);
      t->expires_at(std::chrono::steady_clock::time_point::max());
      {
        std::lock_guard l(s_->mu);
        if (s_->version != seen_) co_return true;
        if (s_->closed) co_return false;
        s_->waiters.push_back(t);
      }
      auto [ec] = co_await t->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      bool woke;
      {
        std::lock_guard l(s_->mu);
        woke = s_->version != seen_ || s_->closed;
      }
      if (!woke && ec == boost::asio::error::operation_aborted) {
        // Either a wake-up raced or the wait itself was cancelled.
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none)
          throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

 private:
  std::shared_ptr<watch_detail::S<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<watch_detail::S<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (!s_) return;
    std::lock_guard l(s_->mu);
    s_->closed = true;
    s_->wake();
  }
  void send(T v) { send_modify([&](T& cur) { cur = std::move(v); }); }
  void send_modify(std::function<void(T&)> f) {
    std::lock_guard l(s_->mu);
    f(s_->value);
    ++s_->version;
    s_->wake();
  }
  T borrow() const { std::lock_guard l(s_->mu); return s_->value; }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }
  std::size_t receiver_count() const { std::lock_guard l(s_->mu); return s_->receivers; }

 private:
  std::shared_ptr<watch_detail::S<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto s = std::make_shared<watch_detail::S<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace qel::rt
