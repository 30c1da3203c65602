// Stand-in for rt/broadcast.h until the runtime layer lands: the same names and the
// non-waiting half of its API (send, subscribe, try_recv). Replace the includes of this file
// with "rt/broadcast.h" and delete it then.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::rt {

// The outcome of one try_recv, which sets exactly one of the four members. A nonzero `lagged`
// comes without a value; the next call goes on from the oldest value still held.
template <class T>
struct BroadcastRecv {
  std::optional<T> value;
  std::uint64_t lagged = 0;
  bool closed = false;
  bool empty = false;
};

namespace broadcast_detail {
template <class T>
struct Shared {
  // A capacity of zero is raised to one, since send would otherwise drop each value right after
  // storing it.
  explicit Shared(std::size_t c) : capacity(c ? c : 1) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> ring;
  std::uint64_t head = 0;  // absolute index of ring.front()
  bool closed = false;
};
// Shared by all copies of a sender, so its destructor runs when the last copy goes and marks the
// channel closed. Receivers hold Shared directly and so do not keep the channel open.
template <class T>
struct SenderLife {
  explicit SenderLife(std::shared_ptr<Shared<T>> s) : shared(std::move(s)) {}
  SenderLife(const SenderLife&) = delete;
  std::shared_ptr<Shared<T>> shared;
  ~SenderLife() {
    std::lock_guard lock(shared->mutex);
    shared->closed = true;
  }
};
}  // namespace broadcast_detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<broadcast_detail::Shared<T>> s, std::uint64_t next)
      : shared_(std::move(s)), next_(next) {}

  BroadcastRecv<T> try_recv() {
    std::lock_guard lock(shared_->mutex);
    BroadcastRecv<T> r;
    // The order matters: lag is reported first, and closed only once the ring is drained. With
    // capacity 2 and three sends, head is 1; a receiver at 0 gets lagged = 1, then the values at 1
    // and 2, then empty or closed.
    if (next_ < shared_->head) {
      r.lagged = shared_->head - next_;
      next_ = shared_->head;
    } else if (next_ < shared_->head + shared_->ring.size()) {
      r.value = shared_->ring[next_++ - shared_->head];
    } else if (shared_->closed) {
      r.closed = true;
    } else {
      r.empty = true;
    }
    return r;
  }

 private:
  std::shared_ptr<broadcast_detail::Shared<T>> shared_;
  std::uint64_t next_;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<broadcast_detail::Shared<T>> s)
      : life_(std::make_shared<broadcast_detail::SenderLife<T>>(std::move(s))) {}

  std::size_t send(T value) {
    auto& s = *life_->shared;
    std::lock_guard lock(s.mutex);
    s.ring.push_back(std::move(value));
    if (s.ring.size() > s.capacity) {
      s.ring.pop_front();
      ++s.head;
    }
    // SenderLife holds one reference however many sender copies exist; the others belong to
    // receivers, so this is their number.
    return static_cast<std::size_t>(life_->shared.use_count() - 1);
  }

  BroadcastReceiver<T> subscribe() const {
    auto& s = *life_->shared;
    std::lock_guard lock(s.mutex);
    // Starts just past the newest value, so a new receiver sees only later sends.
    return BroadcastReceiver<T>(life_->shared, s.head + s.ring.size());
  }

 private:
  std::shared_ptr<broadcast_detail::SenderLife<T>> life_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto shared = std::make_shared<broadcast_detail::Shared<T>>(capacity);
  BroadcastSender<T> sender(shared);
  // Index 0 is the first value ever sent, so this receiver misses nothing sent before its first
  // read, short of lag.
  BroadcastReceiver<T> receiver(shared, 0);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace qel::rt
