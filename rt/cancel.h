// Hierarchical cancellation tokens: the shutdown tree of the agent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qel::rt {

// A copyable handle to shared cancellation state. Cancelling a token cancels every child
// made from it (also children made later), never its parent. All members are thread-safe;
// cancel() may be called from any thread, including plain OS threads (it takes a mutex, so
// not from inside an asynchronous signal handler: use a signal watcher).
class CancellationToken {
 public:
  CancellationToken();  // a new root

  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once if it already is). Honours per-operation
  // cancellation like any Asio wait.
  boost::asio::awaitable<void> cancelled() const;

  struct Node;

 private:
  explicit CancellationToken(std::shared_ptr<Node> node);
  std::shared_ptr<Node> node_;
};

}  // namespace qel::rt
