#include "app/process/child_process.h"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/process/detail/child_core.h"
#include "rt/os_error.h"

namespace qel::app {

namespace asio = boost::asio;

struct ChildProcess::Impl {
  Impl(const asio::any_io_executor& ex, const detail::SpawnedChild& spawned, bool group_leader)
      : core(spawned.pid, spawned.pidfd.get(), group_leader), pidfd(ex) {}

  detail::ChildCore core;
  asio::posix::stream_descriptor pidfd;  // owns the descriptor the core uses
  std::optional<asio::writable_pipe> in;
  std::optional<asio::readable_pipe> out;
  std::optional<asio::readable_pipe> err;
};

Result<ChildProcess> spawn_process(const asio::any_io_executor& ex,
                                   const ProcessCommand& command) {
  auto spawned = detail::spawn_child(command);
  if (!spawned) return std::unexpected(spawned.error());
  auto impl = std::make_unique<ChildProcess::Impl>(ex, *spawned, command.new_process_group);
  // Registering with the reactor can fail (out of memory or descriptors): the child then goes
  // at once, as if it had never started.
  boost::system::error_code ec;
  impl->pidfd.assign(spawned->pidfd.get(), ec);
  if (ec) {
    (void)impl->core.signal(SIGKILL);
    detail::hand_to_reaper(std::move(spawned->pidfd));
    return fail(rt::os_error_text(std::error_code(ec.value(), std::system_category())));
  }
  spawned->pidfd.release();
  ChildProcess child(std::move(impl));
  auto& owned = *child.impl_;
  auto adopt = [&](detail::UniqueFd& fd, auto& slot) {
    if (!fd || ec) return;
    slot.emplace(ex);
    slot->assign(fd.get(), ec);
    if (!ec) fd.release();
  };
  adopt(spawned->stdin_fd, owned.in);
  adopt(spawned->stdout_fd, owned.out);
  adopt(spawned->stderr_fd, owned.err);
  if (ec) {
    (void)child.kill();
    return fail(rt::os_error_text(std::error_code(ec.value(), std::system_category())));
  }
  return child;
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  detail::UniqueFd pidfd(impl_->pidfd.release());
  if (!impl_->core.is_reaped()) detail::hand_to_reaper(std::move(pidfd));
}

int ChildProcess::pid() const { return impl_->core.pid(); }

std::optional<asio::writable_pipe> ChildProcess::take_stdin() {
  return std::exchange(impl_->in, std::nullopt);
}
std::optional<asio::readable_pipe> ChildProcess::take_stdout() {
  return std::exchange(impl_->out, std::nullopt);
}
std::optional<asio::readable_pipe> ChildProcess::take_stderr() {
  return std::exchange(impl_->err, std::nullopt);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return impl_->core.try_reap(); }

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  auto& impl = *impl_;
  for (;;) {
    auto now = impl.core.try_reap();
    if (!now) co_return std::unexpected(now.error());
    if (*now) co_return **now;
    // The pidfd turns readable when the child ends.
    auto [ec] = co_await impl.pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(rt::os_error_text(std::error_code(ec.value(), std::system_category())));
  }
}

Result<> ChildProcess::kill() { return impl_->core.signal(SIGKILL); }
Result<> ChildProcess::signal(int signo) { return impl_->core.signal(signo); }
Result<> ChildProcess::signal_group(int signo) { return impl_->core.signal_group(signo); }

void kill_child(ChildProcess& child) { (void)child.kill(); }

}  // namespace qel::app
