// An io_context running on a thread of its own, for tests that drive coroutines while the
// test thread plays the peer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

namespace qel::test {

class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() { stop(); }

  // Ends the thread; what was still queued is destroyed with the io_context. Call it before
  // the objects that queued coroutines use are destroyed, while the io_context still lives.
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  boost::asio::io_context& io() { return io_; }

  // Starts the coroutine on the io thread; get() the future to wait for its result.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
  }

  // Runs the coroutine to its end and returns its result (rethrows its exception).
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return spawn(std::move(body)).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace qel::test
