/*
 * Lets tasks sleep until another one signals them. The waiter list, the single permit and the
 * broadcast count share one mutex. notified() uses up a stored permit or waits in the list, then
 * checks for cancellation to decide whether a wake-up must be given back.
 */
#include "rt/notify.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <mutex>

#include "rt/detail/waiters.h"

namespace qel::rt {

struct Notify::State {
  std::mutex mu;
  bool permit = false;
  std::uint64_t broadcasts = 0;  // notify_waiters() calls, to tell its wake-ups apart
  detail::WaiterList waiters;

  bool woken_by_broadcast_since(std::uint64_t seen) {
    std::lock_guard lock(mu);
    return broadcasts != seen;
  }

  void notify_one() {
    std::lock_guard lock(mu);
    if (!waiters.wake_one()) permit = true;
  }
};

namespace {

// Takes the shared_ptr by value, so the state outlives a Notify destroyed during the wait.
boost::asio::awaitable<void> wait_notified(std::shared_ptr<Notify::State> st) {
  auto& s = *st;
  std::uint64_t broadcasts = 0;
  co_await detail::async_wait(
      st, s.mu, s.waiters,
      [&] {
        broadcasts = s.broadcasts;
        if (!s.permit) return false;
        s.permit = false;
        return true;
      },
      boost::asio::use_awaitable);
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() == boost::asio::cancellation_type::none) co_return;
  // An unchanged count means that notify_one() supplied the wake-up or permit, so it goes to
  // another waiter or back into permit. A count that went from 3 to 4 shows a broadcast, which
  // leaves nothing to hand on.
  if (!s.woken_by_broadcast_since(broadcasts)) s.notify_one();
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace

Notify::Notify() : st_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() { st_->notify_one(); }

void Notify::notify_waiters() {
  std::lock_guard lock(st_->mu);
  // Raised under the lock before waking, so a woken waiter sees the new count.
  ++st_->broadcasts;
  st_->waiters.wake_all();
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(st_->mu);
  return st_->waiters.size();
}

boost::asio::awaitable<void> Notify::notified() { return wait_notified(st_); }

}  // namespace qel::rt
