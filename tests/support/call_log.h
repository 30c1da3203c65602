// The calls a command double received, as "program arg ..." lines, with a latch that can hold
// one call inside the double until the test releases it.
//
//   log.hold("ip link add");          // the next such call waits in the double
//   ASSERT_TRUE(log.wait_held());     // ... the code under test is inside that call now
//   log.release();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

class CallLog {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // The next call whose line starts with `prefix` waits in the double until release().
  void hold(std::string prefix) {
    std::lock_guard lock(mu_);
    hold_prefix_ = std::move(prefix);
    held_ = false;
    released_ = false;
  }
  // True once a call is being held.
  bool wait_held(std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_calls(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
  }

  // Records a call (running `also` under the log's lock as it does), then waits while the
  // call is held.
  void record(std::string line, const std::function<void()>& also = {}) {
    std::unique_lock lock(mu_);
    if (also) also();
    const bool hold = hold_prefix_ && line.starts_with(*hold_prefix_);
    calls_.push_back(std::move(line));
    cv_.notify_all();
    if (hold) {
      hold_prefix_.reset();
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
  }

 protected:
  // Guards the log and whatever a double adds to it.
  mutable std::mutex mu_;

 private:
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::optional<std::string> hold_prefix_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace qel::test
