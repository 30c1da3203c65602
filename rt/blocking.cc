#include "rt/blocking.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace qel::rt::detail {

namespace {

// Generous: the cap only guards against runaway thread creation, not normal load.
constexpr std::size_t kMaxThreads = 512;
constexpr std::chrono::seconds kIdleExit{10};

class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_ >= kMaxThreads) {
      ready_.notify_one();
      return;
    }
    ++threads_;
    ++idle_;
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!ready_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty(); })) {
        --idle_;
        --threads_;
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      job();
      job = nullptr;  // the job's captures die off the lock too
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// Never destroyed: detached pool threads may still use it while the process exits.
BlockingPool& pool() {
  static auto* p = new BlockingPool;
  return *p;
}

}  // namespace

void run_on_blocking_pool(std::move_only_function<void()> job) { pool().submit(std::move(job)); }

}  // namespace qel::rt::detail
