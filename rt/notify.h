// A wake-up signal between tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace qel::rt {

// Thread-safe; share it through std::shared_ptr<Notify>.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  // Wakes the oldest waiter; with none waiting, stores one permit (never more than one)
  // that the next notified() consumes at once.
  void notify_one();
  // Wakes every current waiter; stores nothing.
  void notify_waiters();
  // A waiter cancelled after it was woken by notify_one() hands the wake-up on, so a
  // notification is never lost to a cancelled waiter.
  boost::asio::awaitable<void> notified();
  // Tasks waiting right now (diagnostics and tests).
  std::size_t waiter_count() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qel::rt
