// Stand-in for the runtime layer's cancellation token,
// following its documented API, until the runtime layer lands; that merge replaces this file.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace qel::rt {

class CancellationToken {
 public:
  CancellationToken() : s_(std::make_shared<S>()) {}
  CancellationToken child() const {
    CancellationToken c;
    std::lock_guard l(s_->mu);
    if (s_->cancelled) { c.s_->cancelled = true; return c; }
    s_->children.push_back(c.s_);
    return c;
  }
  void cancel() const { cancel_state(s_); }
  bool is_cancelled() const { std::lock_guard l(s_->mu); return s_->cancelled; }
  boost::asio::awaitable<void> cancelled() const {
    auto ex = co_await boost::asio::this_coro::executor;
    auto t = std::make_shared<boost::asio::steady_timer>(ex);
    t->expires_at(std::chrono::steady_clock::time_point::max());
    {
      std::lock_guard l(s_->mu);
      if (s_->cancelled) co_return;
      s_->waiters.push_back(t);
    }
    co_await t->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!is_cancelled())
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  struct S {
    std::mutex mu;
    bool cancelled = false;
    std::vector<std::weak_ptr<S>> children;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters;
  };
  static void cancel_state(const std::shared_ptr<S>& s) {
    std::vector<std::weak_ptr<S>> kids;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> ws;
    {
      std::lock_guard l(s->mu);
      if (s->cancelled) return;
      s->cancelled = true;
      kids.swap(s->children);
      ws.swap(s->waiters);
    }
    for (auto& w : ws)
      if (auto t = w.lock()) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
    for (auto& k : kids)
      if (auto c = k.lock()) cancel_state(c);
  }
  std::shared_ptr<S> s_;
};

}  // namespace qel::rt
