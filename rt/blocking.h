// Blocking work off the I/O threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/detail/waiters.h"

namespace qel::rt {

namespace detail {

// Runs `job` on the process-wide blocking pool: threads are started on demand (so blocking
// calls waiting on each other cannot starve the pool) and exit after a while idle, so an
// idle process holds no pool threads.
void run_on_blocking_pool(std::move_only_function<void()> job);

template <class R>
struct BlockingState {
  std::mutex mu;
  bool done = false;
  std::optional<R> value;
  std::exception_ptr error;
  WaiterList waiters;
};

}  // namespace detail

// Runs `job` on the blocking pool without waiting for it: work that must end even when its
// owner is gone, such as closing what an aborted task held.
inline void spawn_blocking_detached(std::move_only_function<void()> job) {
  detail::run_on_blocking_pool(std::move(job));
}

// Runs f() on the blocking pool and resumes the caller on its own executor with the result;
// an exception from f is rethrown here. Cancelling the wait resumes the caller at once with
// operation_aborted; f itself runs to its end regardless. f, with all it captured, is destroyed
// on the pool before the caller resumes: nothing it held (an executor of the caller's runtime,
// say) outlives the wait, and the caller may destroy its runtime as soon as it resumes.
//
// Name the callable first (`auto job = [p] {...}; co_await spawn_blocking(std::move(job));`):
// g++ 12 coroutine rule 2 in ARCHITECTURE.md.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto st = std::make_shared<detail::BlockingState<Stored>>();
  detail::run_on_blocking_pool([st, f = std::move(f)]() mutable {
    std::optional<Stored> v;
    std::exception_ptr e;
    try {
      F job = std::move(f);  // gone at the end of this block, before the caller is woken
      if constexpr (std::is_void_v<R>) {
        job();
        v.emplace();
      } else {
        v.emplace(job());
      }
    } catch (...) {
      e = std::current_exception();
    }
    std::lock_guard lock(st->mu);
    st->value = std::move(v);
    st->error = e;
    st->done = true;
    st->waiters.wake_all();
  });
  auto& s = *st;
  co_await detail::async_wait(
      st, s.mu, s.waiters, [&s] { return s.done; }, boost::asio::use_awaitable);
  // Written before `done` under the mutex our wake-up passed through: safe to read.
  if (s.error) std::rethrow_exception(s.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*s.value);
}

}  // namespace qel::rt
