#include "rt/cancel.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "rt/detail/waiters.h"

namespace qel::rt {

struct CancellationToken::Node {
  // Keeps the chain to the root alive while a descendant lives: dropping every handle to a
  // middle token must not cut its children off from the root's cancel().
  std::shared_ptr<Node> parent;
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  std::vector<std::weak_ptr<Node>> children;
  std::size_t prune_at = 8;
  detail::WaiterList waiters;
};

namespace {

void cancel_tree(const std::shared_ptr<CancellationToken::Node>& root) {
  std::vector<std::shared_ptr<CancellationToken::Node>> pending{root};
  while (!pending.empty()) {
    auto node = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<CancellationToken::Node>> children;
    {
      std::lock_guard lock(node->mu);
      if (node->cancelled.exchange(true)) continue;
      children.swap(node->children);
      node->waiters.wake_all();
    }
    // One node locked at a time: no lock order between parent and child to get wrong.
    for (auto& weak : children)
      if (auto child = weak.lock()) pending.push_back(std::move(child));
  }
}

boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<CancellationToken::Node> node) {
  auto& n = *node;
  co_await detail::async_wait(
      std::move(node), n.mu, n.waiters, [&n] { return n.cancelled.load(); },
      boost::asio::use_awaitable);
}

}  // namespace

CancellationToken::CancellationToken() : node_(std::make_shared<Node>()) {}

CancellationToken::CancellationToken(std::shared_ptr<Node> node) : node_(std::move(node)) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<Node>();
  child->parent = node_;
  {
    std::lock_guard lock(node_->mu);
    if (!node_->cancelled) {
      auto& kids = node_->children;
      // Short-lived children of a long-lived parent must not pile up.
      if (kids.size() >= node_->prune_at) {
        std::erase_if(kids, [](const std::weak_ptr<Node>& w) { return w.expired(); });
        node_->prune_at = std::max<std::size_t>(8, kids.size() * 2);
      }
      kids.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  child->cancelled = true;
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { cancel_tree(node_); }

bool CancellationToken::is_cancelled() const { return node_->cancelled.load(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  return wait_cancelled(node_);
}

}  // namespace qel::rt
