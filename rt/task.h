// Tasks: coroutines spawned on the runtime, each on its own strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "rt/detail/waiters.h"
#include "rt/result.h"

namespace qel::rt {

struct [[nodiscard]] JoinError {
  enum Kind { Aborted, Panicked } kind;
  std::string message;  // the escaped exception's text when panicked

  bool is_aborted() const { return kind == Aborted; }
  bool is_panicked() const { return kind == Panicked; }
};

template <class T>
using JoinResult = Expected<T, JoinError>;

namespace detail {

struct AbortLink;

// The non-template part of a task: abort plumbing and the joiners.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  virtual ~TaskCore() = default;

  // Thread-safe. Emits terminal cancellation on the task's strand, so it lands at the
  // task's next (or current) await point; a body running without awaiting is not disturbed.
  void request_abort();
  bool abort_requested() const { return abort_requested_.load(); }
  bool is_finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  bool is_finished_locked() const { return finished_; }

  mutable std::mutex mu_;
  WaiterList joiners_;

 protected:
  // Marks the task finished and wakes the joiners; the caller stores the result under mu_.
  void finish_locked() {
    finished_ = true;
    joiners_.wake_all();
  }

 private:
  friend void launch(boost::asio::any_io_executor ex, std::shared_ptr<TaskCore> core,
                     boost::asio::awaitable<void> wrapper);

  // Guarded by mu_. The task's strand and cancellation signal belong to the running task
  // and go with it (also when a runtime shutting down destroys it unfinished), so a handle
  // that outlives the runtime holds nothing of it.
  std::weak_ptr<AbortLink> link_;
  bool finished_ = false;  // guarded by mu_
  std::atomic<bool> abort_requested_{false};
};

void launch(boost::asio::any_io_executor ex, std::shared_ptr<TaskCore> core,
            boost::asio::awaitable<void> wrapper);

template <class T>
class TaskState final : public TaskCore {
 public:
  void finish(JoinResult<T> r) {
    std::lock_guard lock(mu_);
    result_.emplace(std::move(r));
    finish_locked();
  }
  std::optional<JoinResult<T>> take_result() {
    std::lock_guard lock(mu_);
    return std::exchange(result_, std::nullopt);
  }

 private:
  std::optional<JoinResult<T>> result_;
};

template <class T>
JoinResult<T> panicked(std::string message) {
  return std::unexpected(JoinError{JoinError::Panicked, std::move(message)});
}

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st,
                                      boost::asio::awaitable<T> body) {
  std::optional<JoinResult<T>> out;
  if (st->abort_requested()) {
    out.emplace(std::unexpected(JoinError{JoinError::Aborted, "aborted before start"}));
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        out.emplace();
      } else {
        out.emplace(co_await std::move(body));
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted && st->abort_requested())
        out.emplace(std::unexpected(JoinError{JoinError::Aborted, "aborted"}));
      else
        out.emplace(panicked<T>(e.what()));
    } catch (const std::exception& e) {
      out.emplace(panicked<T>(e.what()));
    } catch (...) {
      out.emplace(panicked<T>("unknown exception"));
    }
  }
  // An abort that arrived while the body ran must not make the spawn machinery's own last
  // await throw.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  st->finish(std::move(*out));
}

template <class T>
boost::asio::awaitable<JoinResult<T>> join_task(std::shared_ptr<TaskState<T>> st) {
  auto& s = *st;
  co_await async_wait(
      st, s.mu_, s.joiners_, [&s] { return s.is_finished_locked(); },
      boost::asio::use_awaitable);
  auto r = s.take_result();
  if (!r) throw std::logic_error("task joined twice");
  co_return std::move(*r);
}

}  // namespace detail

// Move-only handle to a spawned task. Dropping it detaches the task (it keeps running).
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  bool valid() const { return st_ != nullptr; }
  // Thread-safe; takes effect at the task's next await point (its awaits throw
  // operation_aborted from then on). A task that already finished is not affected.
  void abort() const {
    if (st_) st_->request_abort();
  }
  bool is_finished() const { return st_ && st_->is_finished(); }
  // Waits for the end of the task: its value, or why it has none. Call it once; waiting
  // is itself cancellable (the task then keeps running).
  boost::asio::awaitable<JoinResult<T>> join() const { return detail::join_task<T>(st_); }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// The I/O executor under any strands wrapped around `ex` (a task's own executor is its
// strand). Work started on it is not serialised with the task that asked.
boost::asio::any_io_executor io_executor(boost::asio::any_io_executor ex);

// Runs `body` on a new strand of the I/O executor under `ex` (see io_executor): the body
// never runs concurrently with itself, and a task spawned from a task runs beside its parent,
// also while the parent's thread is busy.
template <class T>
TaskHandle<T> spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<T> body) {
  auto st = std::make_shared<detail::TaskState<T>>();
  detail::launch(std::move(ex), st, detail::run_task<T>(st, std::move(body)));
  return TaskHandle<T>(std::move(st));
}

// Aborts the held task when destroyed or reset.
template <class T>
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(TaskHandle<T> h) : handle_(std::move(h)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~AbortOnDrop() { reset(); }

  void reset() {
    if (handle_) handle_->abort();
    handle_.reset();
  }
  void reset(TaskHandle<T> h) {
    reset();
    handle_.emplace(std::move(h));
  }
  // Gives the handle back without aborting.
  std::optional<TaskHandle<T>> take() { return std::exchange(handle_, std::nullopt); }

  std::optional<TaskHandle<T>>& handle() { return handle_; }
  const std::optional<TaskHandle<T>>& handle() const { return handle_; }
  TaskHandle<T>* operator->() { return &*handle_; }
  explicit operator bool() const { return handle_.has_value(); }

 private:
  std::optional<TaskHandle<T>> handle_;
};

}  // namespace qel::rt
