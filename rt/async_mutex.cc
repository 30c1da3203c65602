#include "rt/async_mutex.h"

#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

#include "rt/detail/waiters.h"

namespace qel::rt {

namespace detail {

struct AsyncMutexState {
  std::mutex mu;
  bool locked = false;
  WaiterList waiters;

  // Called with mu held. The lock passes straight to the oldest waiter, so a task that
  // arrives meanwhile cannot take it from under the one that was woken.
  void release_locked() {
    if (!waiters.wake_one()) locked = false;
  }
};

}  // namespace detail

AsyncMutex::Guard::Guard(std::shared_ptr<detail::AsyncMutexState> state)
    : state_(std::move(state)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->release_locked();
  state_.reset();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}

AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<detail::AsyncMutexState> st = state_;
  detail::AsyncMutexState* s = st.get();
  auto take = [s] {
    if (s->locked) return false;
    s->locked = true;
    return true;
  };
  co_await detail::async_wait(st, s->mu, s->waiters, take, boost::asio::use_awaitable);
  co_return Guard(std::move(st));
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  if (state_->locked) return Guard();
  state_->locked = true;
  return Guard(state_);
}

}  // namespace qel::rt
