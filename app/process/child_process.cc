/*
 * Wraps a spawned child in movable handles for coroutines. ChildSpawner moves the raw descriptors
 * of a fresh child into Asio objects bound to the caller's executor, and the handle's methods then
 * work through a core that shares the pidfd with them. Waiting alternates a look at the core,
 * which never blocks, with a wait for the pidfd to turn readable. A gated child is spawned, let
 * through its gate, and then asked whether its command started. A handle dropped before the reap
 * passes its pidfd to the reaper.
 */
#include "app/process/child_process.h"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "app/process/detail/child_core.h"
#include "rt/os_error.h"

namespace qel::app {

namespace asio = boost::asio;

struct ChildProcess::Impl {
  // The core only notes the pidfd's number, while `spawned` still owns it. The descriptor member
  // starts empty until adopt assigns it that same number.
  Impl(const asio::any_io_executor& ex, const detail::SpawnedChild& spawned, bool group_leader)
      : core(spawned.pid, spawned.pidfd.get(), group_leader), pidfd(ex) {}

  detail::ChildCore core;
  asio::posix::stream_descriptor pidfd;  // owns the descriptor the core uses
  std::optional<asio::writable_pipe> in;
  std::optional<asio::readable_pipe> out;
  std::optional<asio::readable_pipe> err;
  // A gated child's failure pipe, until it has run its command.
  std::optional<asio::readable_pipe> exec_report;
};

struct ChildGate::Impl {
  detail::UniqueFd gate;
};

// Builds the handles around a spawned child.
struct ChildSpawner {
  // Ownership moves one descriptor at a time. Whatever has not been moved when this fails stays in
  // `spawned` and is closed with it.
  static Result<ChildProcess> adopt(const asio::any_io_executor& ex, detail::SpawnedChild& spawned,
                                    bool group_leader) {
    auto impl = std::make_unique<ChildProcess::Impl>(ex, spawned, group_leader);
    // Registering with the reactor can fail (out of memory or descriptors): the child then
    // goes at once, as if it had never started.
    boost::system::error_code ec;
    impl->pidfd.assign(spawned.pidfd.get(), ec);
    if (ec) {
      (void)impl->core.signal(SIGKILL);
      // A failed assign takes no ownership, so `spawned` can still give the pidfd away. The reaper
      // then collects the killed child, which would otherwise stay a zombie.
      detail::hand_to_reaper(std::move(spawned.pidfd));
      return fail(rt::os_error_text(std::error_code(ec.value(), std::system_category())));
    }
    // The stream descriptor closes this number from now on; without the release it would be closed
    // twice.
    spawned.pidfd.release();
    ChildProcess child(std::move(impl));
    auto& owned = *child.impl_;
    // Skips a stream that was not piped, and everything after the first error, so that `ec` keeps
    // that error. The raw descriptor is released only once the pipe object owns it, which leaves
    // exactly one owner on either path.
    auto take = [&](detail::UniqueFd& fd, auto& slot) {
      if (!fd || ec) return;
      slot.emplace(ex);
      slot->assign(fd.get(), ec);
      if (!ec) fd.release();
    };
    take(spawned.stdin_fd, owned.in);
    take(spawned.stdout_fd, owned.out);
    take(spawned.stderr_fd, owned.err);
    take(spawned.failure_fd, owned.exec_report);
    // The handle already exists here, so its destructor passes the killed child to the reaper on
    // return.
    if (ec) {
      (void)child.kill();
      return fail(rt::os_error_text(std::error_code(ec.value(), std::system_category())));
    }
    return child;
  }

  static ChildGate gate(detail::SpawnedChild& spawned) {
    auto impl = std::make_unique<ChildGate::Impl>();
    impl->gate = std::move(spawned.gate_fd);
    return ChildGate(std::move(impl));
  }
};

Result<ChildProcess> spawn_process(const asio::any_io_executor& ex, const ProcessCommand& command) {
  auto spawned = detail::spawn_child(command);
  if (!spawned) return std::unexpected(spawned.error());
  return ChildSpawner::adopt(ex, *spawned, command.new_process_group);
}

Result<GatedChild> spawn_gated_process(const asio::any_io_executor& ex,
                                       const ProcessCommand& command) {
  auto spawned = detail::spawn_child(command, detail::SpawnStart::Gated);
  if (!spawned) return std::unexpected(spawned.error());
  // Taken first: a child whose handle cannot be made ends at its closed gate.
  ChildGate gate = ChildSpawner::gate(*spawned);
  auto child = ChildSpawner::adopt(ex, *spawned, command.new_process_group);
  if (!child) return std::unexpected(child.error());
  return GatedChild{std::move(*child), std::move(gate)};
}

ChildGate::ChildGate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildGate::ChildGate(ChildGate&&) noexcept = default;
ChildGate& ChildGate::operator=(ChildGate&&) noexcept = default;
ChildGate::~ChildGate() = default;

Result<> ChildGate::open() {
  // The first test catches a moved-from gate, the second one already used.
  if (!impl_ || !impl_->gate) return fail("the gate was already opened");
  // The descriptor is given up whether or not the byte could be sent: it closes when the call is
  // over, and a second open is refused above.
  return detail::open_child_gate(std::move(impl_->gate));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
// The old child leaves through a temporary whose destructor hands it to the reaper if need be. A
// defaulted assignment would just close its pidfd, and nobody would reap it.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  // Taken out of Asio without being closed, since the reaper needs it open. For a child already
  // reaped, the local owner closes it at the return below.
  detail::UniqueFd pidfd(impl_->pidfd.release());
  if (impl_->core.is_reaped()) return;
  const bool group = impl_->core.kills_group_on_exit();
  // The group travels with the pidfd because the core is about to go: for pid 4321 the reaper gets
  // 4321 when the group must be killed first, else 0.
  detail::hand_to_reaper(std::move(pidfd), group ? impl_->core.pid() : 0);
}

int ChildProcess::pid() const { return impl_->core.pid(); }

std::optional<asio::writable_pipe> ChildProcess::take_stdin() {
  // The exchange leaves the slot empty. Moving from the optional alone would leave it holding a
  // moved-from pipe, which a second call would give out.
  return std::exchange(impl_->in, std::nullopt);
}
std::optional<asio::readable_pipe> ChildProcess::take_stdout() {
  return std::exchange(impl_->out, std::nullopt);
}
std::optional<asio::readable_pipe> ChildProcess::take_stderr() {
  return std::exchange(impl_->err, std::nullopt);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return impl_->core.try_reap(); }

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() { return wait_for_end(true); }

asio::awaitable<Result<ExitStatus>> ChildProcess::wait_ended() { return wait_for_end(false); }

// Looks first and waits second, so a child that ended earlier, or was reaped by try_wait on
// another thread, yields its status without a wait. An end between the two steps is not missed, as
// the pidfd of an ended child stays readable.
asio::awaitable<Result<ExitStatus>> ChildProcess::wait_for_end(bool reap) {
  auto& impl = *impl_;
  for (;;) {
    auto now = reap ? impl.core.try_reap() : impl.core.peek();
    if (!now) co_return std::unexpected(now.error());
    if (*now) co_return **now;
    // The pidfd turns readable when the child ends.
    auto [ec] = co_await impl.pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(rt::os_error_text(std::error_code(ec.value(), std::system_category())));
  }
}

asio::awaitable<Result<>> ChildProcess::command_started() {
  auto& impl = *impl_;
  if (!impl.exec_report) co_return Result<>{};
  // Four bytes (the errno of a failure) or none: the pipe closes at the exec.
  std::string report(sizeof(int) + 1, '\0');
  // The buffer is one byte larger than a report, so four bytes do not complete the read and it
  // goes on to the end of file. `n` is then 4 for a failure and 0 for a command that runs.
  auto [ec, n] = co_await asio::async_read(*impl.exec_report, asio::buffer(report),
                                           asio::as_tuple(asio::use_awaitable));
  // Thrown before the reset below, so a cancelled call keeps the pipe for a later one.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  impl.exec_report.reset();
  report.resize(n);
  // Looked at before `ec`, because a full report arrives together with end of file: errno 2 gives
  // n = 4 and eof, and must fail with the text for 2.
  if (auto error = detail::exec_failure(report)) co_return fail(rt::os_error_text(*error));
  if (ec && ec != asio::error::eof) {
    co_return fail(rt::os_error_text(std::error_code(ec.value(), std::system_category())));
  }
  co_return Result<>{};
}

Result<> ChildProcess::kill() { return impl_->core.signal(SIGKILL); }
Result<> ChildProcess::signal(int signo) { return impl_->core.signal(signo); }
Result<> ChildProcess::signal_group(int signo) { return impl_->core.signal_group(signo); }
void ChildProcess::kill_group_on_exit() { impl_->core.kill_group_on_exit(); }

void kill_child(ChildProcess& child) { (void)child.kill(); }

}  // namespace qel::app
