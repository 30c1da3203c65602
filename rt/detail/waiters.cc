#include "rt/detail/waiters.h"

#include <vector>

namespace qel::rt::detail {

namespace {

class RegistryService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit RegistryService(boost::asio::execution_context& ctx)
      : service(ctx), registry_(std::make_shared<WaiterRegistry>()) {}

  std::shared_ptr<WaiterRegistry> registry() const { return registry_; }

 private:
  void shutdown() override { registry_->shutdown(); }

  std::shared_ptr<WaiterRegistry> registry_;
};

boost::asio::execution_context::id RegistryService::id;

}  // namespace

bool WaiterRegistry::add(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(mu_);
  if (shut_down_) return false;
  nodes_.push_back(node);
  node->registry_pos_ = std::prev(nodes_.end());
  return true;
}

bool WaiterRegistry::begin_delivery(WaitNode* node) {
  std::lock_guard lock(mu_);
  if (shut_down_) return false;
  if (node->taken_.exchange(true, std::memory_order_acq_rel)) return false;
  nodes_.erase(node->registry_pos_);
  ++deliveries_;
  return true;
}

void WaiterRegistry::end_delivery() {
  std::lock_guard lock(mu_);
  if (--deliveries_ == 0) idle_.notify_all();
}

void WaiterRegistry::shutdown() {
  // Held, not just named: a waker that finds the context shutting down leaves the node's
  // handler in place, and if it dropped the last reference the handler would be destroyed on
  // its thread, in the middle of its own locks (a coroutine frame destroyed there can reach
  // the very primitive that is waking it).
  std::vector<std::shared_ptr<WaitNode>> nodes;
  {
    std::unique_lock lock(mu_);
    shut_down_ = true;
    for (auto& weak : nodes_)
      if (auto node = weak.lock()) nodes.push_back(std::move(node));
    nodes_.clear();
    idle_.wait(lock, [this] { return deliveries_ == 0; });
  }
  // Outside the lock: destroying a handler runs arbitrary destructors.
  for (auto& node : nodes) node->abandon();
}

std::shared_ptr<WaiterRegistry> waiter_registry(boost::asio::execution_context& ctx) {
  return boost::asio::use_service<RegistryService>(ctx).registry();
}

}  // namespace qel::rt::detail
