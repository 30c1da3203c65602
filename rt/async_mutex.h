// A mutual-exclusion lock that tasks wait for without blocking their thread, for a resource
// that must stay held across `co_await` (a stream that one writer at a time uses whole).
//
//   rt::AsyncMutex writer;
//   {
//     auto held = co_await writer.lock();   // held until `held` goes
//     co_await async_write(stream, buffer, use_awaitable);
//   }
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qel::rt {

namespace detail {
struct AsyncMutexState;
}

class AsyncMutex {
 public:
  // Owns the lock while it lives; moving it moves the ownership.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<detail::AsyncMutexState> state);
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    std::shared_ptr<detail::AsyncMutexState> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits for the lock; waiters get it in the order they asked. Thread-safe. Cancelling the
  // wait (a task abort) throws operation_aborted and leaves the lock to the next waiter.
  boost::asio::awaitable<Guard> lock();
  // The lock when it is free right now; an empty guard otherwise.
  Guard try_lock();

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace qel::rt
