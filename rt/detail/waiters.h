// The building block of every rt/ wait: a list of pending waiters guarded by the owning
// primitive's mutex. A waiter is a type-erased Asio completion handler; it is completed
// exactly once, always by posting to the handler's own executor, either by a waker that
// took it off the list or by per-operation cancellation.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace qel::rt::detail {

class WaitNode;

// The waiters whose handlers belong to one execution context. Shutting the context down
// destroys them unrun, as Asio does with its own pending operations, instead of leaving
// them to post into a destroyed context later.
//
// A completion may be posted from a thread that does not run the context (the blocking
// pool, a plain OS thread). Such a delivery is bracketed by begin_delivery/end_delivery and
// shutdown waits for open brackets, so the context (its strands, its work count) cannot be
// destroyed while a foreign thread is still inside post().
class WaiterRegistry {
 public:
  // false: the context is already shutting down.
  bool add(const std::shared_ptr<WaitNode>& node);
  // Takes the node, unregisters it and opens a delivery bracket; false when the node was taken
  // already or the context is shutting down (the node is then left to the shutdown).
  bool begin_delivery(WaitNode* node);
  void end_delivery();
  void shutdown();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::list<std::weak_ptr<WaitNode>> nodes_;
  std::size_t deliveries_ = 0;
  bool shut_down_ = false;
};

std::shared_ptr<WaiterRegistry> waiter_registry(boost::asio::execution_context& ctx);

class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  virtual ~WaitNode() = default;

  // Posts the completion to the waiter's executor. Only the first call has an effect, so
  // a waker and a cancellation racing for the same node cannot complete it twice.
  void complete(boost::system::error_code ec) {
    if (!claim()) return;
    post_completion(ec);
    end_claim();
  }

  // Drops the handler without running it (its execution context is shutting down).
  void abandon() {
    if (!taken_.exchange(true, std::memory_order_acq_rel)) drop_handler();
  }

  // Drops the handler without running it because nobody will complete it, and unregisters
  // the node. The bracket keeps the context alive while the handler is destroyed.
  void discard() {
    if (!claim()) return;
    drop_handler();
    end_claim();
  }

  // Registers with the context's registry; abandons the node if that is shutting down.
  void track(boost::asio::execution_context& ctx) {
    registry_ = waiter_registry(ctx);
    if (!registry_->add(shared_from_this())) abandon();
  }

 protected:
  // Takes the node for its one completion (or discard) and opens a delivery bracket; false
  // when it was taken already or its context is shutting down. A node refused for the
  // shutdown keeps its handler: the shutdown holds the node and drops the handler on its own
  // thread, never on the (possibly foreign) thread that tried to complete it.
  bool claim() {
    if (!registry_) return !taken_.exchange(true, std::memory_order_acq_rel);
    return registry_->begin_delivery(this);
  }
  // Closes the bracket of a successful claim().
  void end_claim() {
    if (registry_) registry_->end_delivery();
  }

  virtual void post_completion(boost::system::error_code ec) = 0;
  virtual void drop_handler() = 0;

 private:
  friend class WaiterList;
  friend class WaiterRegistry;
  std::atomic<bool> taken_{false};
  std::shared_ptr<WaiterRegistry> registry_;
  std::list<std::weak_ptr<WaitNode>>::iterator registry_pos_;
  std::list<std::shared_ptr<WaitNode>>::iterator pos_;
  bool queued_ = false;
};

// Not synchronised: every member is called with the owner's mutex held. Waking only posts,
// so it is safe under that mutex.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;
  ~WaiterList() { wake_all(boost::asio::error::operation_aborted); }

  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }

  void push(std::shared_ptr<WaitNode> node) {
    WaitNode& n = *node;
    nodes_.push_back(std::move(node));
    n.pos_ = std::prev(nodes_.end());
    n.queued_ = true;
  }

  // False when the node is no longer queued (a waker already took it).
  bool remove(WaitNode& node) {
    if (!node.queued_) return false;
    node.queued_ = false;
    nodes_.erase(node.pos_);
    return true;
  }

  // Completes the oldest waiter; false when there is none.
  bool wake_one(boost::system::error_code ec = {}) {
    if (nodes_.empty()) return false;
    std::shared_ptr<WaitNode> node = std::move(nodes_.front());
    nodes_.pop_front();
    node->queued_ = false;
    node->complete(ec);
    return true;
  }

  void wake_all(boost::system::error_code ec = {}) {
    while (wake_one(ec)) {
    }
  }

 private:
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

// A handler on its way to its own executor, with the arguments it is called with. Until it
// has run it keeps the executor's context from running out of work.
template <class Handler, class... Args>
struct PostedHandler {
  explicit PostedHandler(Handler h)
      : work(boost::asio::get_associated_executor(h)), handler(std::move(h)) {}

  void operator()() {
    // Cleared on the handler's own executor, where the slot's emitter runs too.
    boost::asio::get_associated_cancellation_slot(handler).clear();
    std::apply([this](auto&... a) { std::move(handler)(std::move(a)...); }, *args);
  }  // the work count is released with this object, after the handler ran

  // Posts it, called with `a`, to the handler's executor.
  static void post(PostedHandler p, Args... a) {
    p.args.emplace(std::move(a)...);
    auto ex = p.work.get_executor();
    boost::asio::post(ex, std::move(p));
  }

  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  Handler handler;
  std::optional<std::tuple<Args...>> args;
};

template <class Handler>
class HandlerNode final : public WaitNode {
 public:
  explicit HandlerNode(Handler handler) : pending_(std::in_place, std::move(handler)) {}

  boost::asio::execution_context& context() {
    return boost::asio::query(pending_->work.get_executor(), boost::asio::execution::context);
  }

 private:
  using Pending = PostedHandler<Handler, boost::system::error_code>;

  void post_completion(boost::system::error_code ec) override {
    Pending p = std::move(*pending_);
    pending_.reset();
    Pending::post(std::move(p), ec);
  }

  void drop_handler() override { pending_.reset(); }

  std::optional<Pending> pending_;
};

struct CancelWait {
  std::shared_ptr<void> keep;  // owner of *mu and *list
  std::mutex* mu;
  WaiterList* list;
  std::weak_ptr<WaitNode> node;

  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial |
                 cancellation_type::total)) == cancellation_type::none)
      return;
    std::shared_ptr<WaitNode> n = node.lock();
    if (!n) return;
    {
      std::lock_guard lock(*mu);
      if (!list->remove(*n)) return;
    }
    n->complete(boost::asio::error::operation_aborted);
  }
};

// Waits on `list` until a waker completes the wait (success) or the operation is cancelled
// (operation_aborted). `ready()` runs first under `mu`: true completes at once. `keep` owns
// `mu` and `list` and is held while a cancellation handler may still reach them.
template <class Ready, class Token>
auto async_wait(std::shared_ptr<void> keep, std::mutex& mu, WaiterList& list, Ready ready,
                Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&mu, &list](auto handler, std::shared_ptr<void> keep, Ready ready) {
        using H = std::decay_t<decltype(handler)>;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto node = std::make_shared<HandlerNode<H>>(std::move(handler));
        node->track(node->context());
        // Installed before the node is visible to wakers, so a posted completion (which
        // clears the slot) cannot run before the emplace.
        if (slot.is_connected()) slot.template emplace<CancelWait>(keep, &mu, &list, node);
        std::unique_lock lock(mu);
        if (ready()) {
          lock.unlock();
          node->complete({});
          return;
        }
        list.push(node);
      },
      token, std::move(keep), std::move(ready));
}

}  // namespace qel::rt::detail
