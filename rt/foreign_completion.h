// An Asio completion handler that a thread outside the runtime completes: a gRPC callback
// thread, the HTTP driver thread.
//
// Calling it posts the result to the handler's own executor and keeps that executor's
// context from running out of work until then. Shutting the context down first destroys the
// handler unrun (as Asio does with its own pending operations), so a late completion finds
// nothing to post to instead of a destroyed context.
//
//   rt::ForeignCompletion<CallResult<std::string>> done(std::move(handler));
//   ... later, on any thread, at most once:
//   done(std::move(result));
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "rt/detail/waiters.h"

namespace qel::rt {

namespace detail {

template <class... Args>
class ForeignNode : public WaitNode {
 public:
  virtual void deliver(Args... args) = 0;
};

template <class Handler, class... Args>
class ForeignHandlerNode final : public ForeignNode<Args...> {
 public:
  explicit ForeignHandlerNode(Handler handler) : pending_(std::in_place, std::move(handler)) {}

  boost::asio::execution_context& context() {
    return boost::asio::query(pending_->work.get_executor(), boost::asio::execution::context);
  }

  void deliver(Args... args) override {
    if (!this->claim()) return;
    Pending p = std::move(*pending_);
    pending_.reset();
    Pending::post(std::move(p), std::move(args)...);
    this->end_claim();
  }

 private:
  using Pending = PostedHandler<Handler, Args...>;

  // Never called: this node is completed through deliver() only.
  void post_completion(boost::system::error_code) override {}

  void drop_handler() override { pending_.reset(); }

  std::optional<Pending> pending_;
};

}  // namespace detail

template <class... Args>
class ForeignCompletion {
 public:
  ForeignCompletion() = default;
  template <class Handler>
  explicit ForeignCompletion(Handler handler) {
    auto node =
        std::make_shared<detail::ForeignHandlerNode<Handler, Args...>>(std::move(handler));
    node->track(node->context());
    node_ = std::move(node);
  }
  ForeignCompletion(ForeignCompletion&&) noexcept = default;
  ForeignCompletion& operator=(ForeignCompletion&& other) noexcept {
    if (this != &other) {
      discard();
      node_ = std::move(other.node_);
    }
    return *this;
  }
  // Never completed: the handler is destroyed unrun.
  ~ForeignCompletion() { discard(); }

  explicit operator bool() const { return node_ != nullptr; }

  // At most once; nothing when empty.
  void operator()(Args... args) {
    if (auto node = std::exchange(node_, nullptr)) node->deliver(std::move(args)...);
  }

 private:
  void discard() {
    if (auto node = std::exchange(node_, nullptr)) node->discard();
  }

  std::shared_ptr<detail::ForeignNode<Args...>> node_;
};

}  // namespace qel::rt
