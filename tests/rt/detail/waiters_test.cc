#include "rt/detail/waiters.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qel::rt::detail {
namespace {

namespace asio = boost::asio;

// What the handlers of one test saw of their own destruction.
struct DestroyMarks {
  std::atomic<bool> shutting_down{false};  // a handler was dropped on the thread that made it
  std::atomic<int> elsewhere{0};           // handlers dropped on another thread
};

// A wait's completion handler that marks where it is destroyed. On its home thread it also
// takes a millisecond, so that a shutdown dropping many of them lasts long enough for another
// thread's wakes to meet it.
class MarkedHandler {
 public:
  explicit MarkedHandler(std::shared_ptr<DestroyMarks> marks) : marks_(std::move(marks)) {}
  MarkedHandler(MarkedHandler&& other) noexcept
      : home_(other.home_), marks_(std::exchange(other.marks_, nullptr)) {}
  ~MarkedHandler() {
    if (!marks_) return;
    if (std::this_thread::get_id() != home_) {
      ++marks_->elsewhere;
      return;
    }
    marks_->shutting_down = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void operator()(boost::system::error_code) {}

 private:
  std::thread::id home_ = std::this_thread::get_id();
  std::shared_ptr<DestroyMarks> marks_;
};

struct Waiters {
  std::mutex mu;
  WaiterList list;
};

// A plain thread wakes waiters while their io_context shuts down. The waiters the shutdown
// drops are dropped by the shutdown, never on the waking thread: there they would be
// destroyed inside the waking primitive's lock, and a coroutine frame destroyed with its
// handler can reach that very primitive (a watch receiver in the frame takes the same lock).
TEST(Waiters, WakesFromAnotherThreadDuringShutdownLeaveTheHandlersToIt) {
  for (int round = 0; round < 3; ++round) {
    auto marks = std::make_shared<DestroyMarks>();
    auto waiters = std::make_shared<Waiters>();
    auto io = std::make_unique<asio::io_context>();
    for (int i = 0; i < 200; ++i) {
      async_wait(waiters, waiters->mu, waiters->list, [] { return false; },
                 asio::bind_executor(asio::make_strand(*io), MarkedHandler(marks)));
    }
    std::atomic<bool> stop{false};
    std::thread waker([&] {
      while (!marks->shutting_down) std::this_thread::yield();
      while (!stop) {
        std::lock_guard lock(waiters->mu);
        waiters->list.wake_one();
      }
    });
    io.reset();
    stop = true;
    waker.join();
    EXPECT_EQ(marks->elsewhere, 0) << "round " << round;
  }
}

}  // namespace
}  // namespace qel::rt::detail
