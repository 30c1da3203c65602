// The runtime: one io_context run by a pool of worker threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>

namespace boost::asio {
class io_context;
}

namespace qel::rt {

class Runtime {
 public:
  // workers == 0: max(2, the CPUs the calling thread may run on). More workers than CPUs only
  // hand work from one thread to another on the same CPU.
  explicit Runtime(std::size_t workers = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the runtime and joins its threads; tasks still pending are destroyed.
  ~Runtime();

  boost::asio::any_io_executor executor();
  boost::asio::io_context& io();
  std::size_t workers() const;

  // Runs `a` on a new strand and blocks the calling thread (never a runtime thread) until it
  // ends; rethrows what escaped it.
  template <class T>
  T block_on(boost::asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T>) {
      run_until_done(std::move(a));
    } else {
      std::optional<T> out;
      run_until_done(store_into(std::move(a), out));
      return std::move(*out);
    }
  }

  // Stops the worker threads; pending work is left unrun.
  void stop();
  // stop(), then waits until the worker threads have ended. The io_context, with the work left
  // in it, stays until the Runtime is destroyed.
  void join();

 private:
  template <class T>
  static boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> a,
                                                 std::optional<T>& out) {
    out.emplace(co_await std::move(a));
  }
  void run_until_done(boost::asio::awaitable<void> a);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For a program's last runtime, once its work is done or given up: joins its threads and keeps
// it, never destroyed, for the rest of the process. A job of the blocking pool that nobody waits
// for (handed off unawaited, or abandoned by a forced exit) may still hold an executor of its
// io_context, or post to it, at any moment before the process ends.
void keep_until_exit(std::unique_ptr<Runtime> runtime);

}  // namespace qel::rt
