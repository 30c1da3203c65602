#include "rt/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace qel::rt {

boost::asio::any_io_executor io_executor(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  for (;;) {
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = strand->get_inner_executor();
    } else if (auto* io_strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      return io_strand->get_inner_executor();
    } else {
      return ex;
    }
  }
}

}  // namespace qel::rt

namespace qel::rt::detail {

// What abort needs of a running task. The task's spawn machinery owns it; the handle only
// watches it.
struct AbortLink {
  explicit AbortLink(boost::asio::any_io_executor s) : strand(std::move(s)) {}
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // touched only on the strand
  bool slot_cleared = false;                // strand only
};

void TaskCore::request_abort() {
  if (abort_requested_.exchange(true)) return;
  std::shared_ptr<AbortLink> link;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    link = link_.lock();
  }
  if (!link) return;
  auto strand = link->strand;
  boost::asio::post(strand, [self = shared_from_this(), link = std::move(link)] {
    // The strand serialises this with the body; after the end of the body the signal's
    // slot may be gone, so nothing is emitted then.
    {
      std::lock_guard lock(self->mu_);
      if (self->finished_) return;
    }
    if (!link->slot_cleared) link->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void launch(boost::asio::any_io_executor ex, std::shared_ptr<TaskCore> core,
            boost::asio::awaitable<void> wrapper) {
  // A strand made on a strand would run only while the outer one is idle: a child task
  // could then never run while its parent blocks its thread.
  auto strand = boost::asio::make_strand(io_executor(std::move(ex)));
  auto link = std::make_shared<AbortLink>(strand);
  {
    std::lock_guard lock(core->mu_);
    core->link_ = link;
  }
  auto slot = link->signal.slot();
  boost::asio::co_spawn(
      strand, std::move(wrapper),
      boost::asio::bind_cancellation_slot(
          slot, boost::asio::bind_executor(strand, [link = std::move(link)](std::exception_ptr) {
            // Posted, not run here: this handler may run inline at the end of the task's
            // own coroutine, which still uses the slot's cancellation state.
            boost::asio::post(link->strand, [link] {
              link->slot_cleared = true;
              link->signal.slot().clear();
            });
          })));
}

}  // namespace qel::rt::detail
