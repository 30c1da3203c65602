#include "rt/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace qel::rt::detail {

void TaskCore::request_abort() {
  if (abort_requested_.exchange(true)) return;
  std::optional<boost::asio::any_io_executor> strand;
  {
    std::lock_guard lock(mu_);
    if (finished_ || !strand_) return;
    strand = strand_;
  }
  boost::asio::post(*strand, [self = shared_from_this()] {
    // The strand serialises this with the body; after the end of the body the signal's
    // slot may be gone, so nothing is emitted then.
    {
      std::lock_guard lock(self->mu_);
      if (self->finished_) return;
    }
    if (!self->slot_cleared_) self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskCore::on_strand_done() {
  slot_cleared_ = true;
  signal_.slot().clear();
  std::lock_guard lock(mu_);
  strand_.reset();
}

void launch(boost::asio::any_io_executor ex, std::shared_ptr<TaskCore> core,
            boost::asio::awaitable<void> wrapper) {
  auto strand = boost::asio::make_strand(std::move(ex));
  {
    std::lock_guard lock(core->mu_);
    core->strand_ = strand;
  }
  auto& slot_owner = *core;
  boost::asio::co_spawn(
      strand, std::move(wrapper),
      boost::asio::bind_cancellation_slot(
          slot_owner.signal_.slot(),
          boost::asio::bind_executor(strand, [core = std::move(core), strand](std::exception_ptr) {
            // Posted, not run here: this handler may run inline at the end of the task's
            // own coroutine, which still uses the slot's cancellation state.
            boost::asio::post(strand, [core] { core->on_strand_done(); });
          })));
}

}  // namespace qel::rt::detail
