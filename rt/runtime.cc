/*
 * The workers all run one io_context, which a work guard keeps from running out of work until
 * stop() drops it. block_on goes through run_until_done, which spawns the coroutine on a strand
 * and sleeps on a condition variable until the completion handler reports the end or an exception.
 * Destruction goes through join(), so the threads have ended before Impl and its io_context are
 * destroyed.
 */
#include "rt/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/detail/waiters.h"

namespace qel::rt {

namespace {
thread_local const Runtime* tl_runtime = nullptr;

std::size_t usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) return static_cast<std::size_t>(CPU_COUNT(&cpus));
  // May be 0 when the count is unknown; the constructor's max with 2 covers that.
  return std::thread::hardware_concurrency();
}
}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t n) : io(static_cast<int>(n)), guard(io.get_executor()) {
    // A context shuts its services down newest first. The waiters' registry is made after the
    // strand service, so it has dropped every waiter, and stopped taking deliveries from other
    // threads, before a strand starts refusing (and destroying on the spot) what is posted to it.
    (void)boost::asio::make_strand(io);
    (void)detail::waiter_registry(io);
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t workers) {
  std::size_t n = workers;
  if (n == 0) n = std::max<std::size_t>(2, usable_cpus());
  impl_ = std::make_unique<Impl>(n);
  impl_->threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] {
      tl_runtime = this;
      impl_->io.run();
    });
  }
}

Runtime::~Runtime() { join(); }

void Runtime::join() {
  stop();
  for (auto& t : impl_->threads) {
    // A second call, such as the destructor's after an explicit join(), finds no thread joinable
    // and passes over them.
    if (t.joinable()) t.join();
  }
}

void keep_until_exit(std::unique_ptr<Runtime> runtime) {
  if (!runtime) return;
  // Joined before the lock is taken, so a slow worker does not hold up another caller.
  runtime->join();
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<Runtime>>();  // never destroyed
  std::lock_guard lock(mu);
  kept->push_back(std::move(runtime));
}

boost::asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }

boost::asio::io_context& Runtime::io() { return impl_->io; }

std::size_t Runtime::workers() const { return impl_->threads.size(); }

void Runtime::stop() {
  impl_->guard.reset();
  // Dropping the guard alone would let run() go on until the queued work was done; this makes it
  // return early.
  impl_->io.stop();
}

void Runtime::run_until_done(boost::asio::awaitable<void> a) {
  assert(tl_runtime != this && "block_on from a runtime thread would deadlock");
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(boost::asio::make_strand(impl_->io), std::move(a),
                        [&](std::exception_ptr e) {
                          std::lock_guard lock(mu);
                          error = e;
                          done = true;
                          // Notified under the lock: mu and cv live on the waiting thread's stack,
                          // and the waiter cannot return and destroy them until the lock is
                          // released.
                          cv.notify_all();
                        });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

}  // namespace qel::rt
