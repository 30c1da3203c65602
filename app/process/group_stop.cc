#include "app/process/group_stop.h"

#include <signal.h>

#include <algorithm>
#include <array>

#include "app/process/proc_stat.h"
#include "rt/blocking.h"
#include "rt/time.h"

namespace qel::app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How often the group is looked at while its members shut down: soon at first (most groups
// are gone right after their leader), then less often.
constexpr std::chrono::milliseconds kFirstLook{10};
constexpr std::chrono::milliseconds kLongestLook{100};

// Waits until no process of group `group` is left but zombies, or until `deadline`.
asio::awaitable<void> wait_group_gone(int group, Clock::time_point deadline) {
  auto interval = Clock::duration(kFirstLook);
  for (;;) {
    auto look = [group] {
      const std::array<int, 1> groups{group};
      return !groups_with_live_members(groups).empty();
    };
    if (!co_await rt::spawn_blocking(std::move(look))) co_return;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return;
    co_await rt::sleep_for(std::min(interval, left));
    interval = std::min<Clock::duration>(interval * 2, kLongestLook);
  }
}

// The grace until `deadline`, then SIGKILL to what is left and the reap.
asio::awaitable<GroupStopResult> finish_stop(ChildProcess& child, Clock::time_point deadline) {
  using rt::operator||;
  auto ended = co_await (child.wait_ended() || rt::sleep_for(deadline - Clock::now()));
  if (ended.index() == 0 && std::get<0>(ended)) co_await wait_group_gone(child.pid(), deadline);
  // Unreaped, the child still holds its group's id, so this reaches only its group.
  auto killed = child.signal_group(SIGKILL);
  (void)child.kill();  // the child itself, through its pidfd, whatever its group
  auto status = co_await child.wait();
  if (!killed)
    co_return std::unexpected(GroupStopFailure{GroupStopFailure::Step::Kill, killed.error()});
  if (!status)
    co_return std::unexpected(GroupStopFailure{GroupStopFailure::Step::Wait, status.error()});
  co_return *status;
}

}  // namespace

asio::awaitable<GroupStopResult> stop_group(ChildProcess& child, Clock::duration grace) {
  const auto deadline = Clock::now() + grace;
  // However the child ends, the rest of its group goes before it is reaped.
  child.kill_group_on_exit();
  (void)child.signal_group(SIGTERM);  // a failed first signal shows in what follows
  co_return co_await finish_stop(child, deadline);
}

asio::awaitable<GroupStopResult> stop_group_after_exit(ChildProcess& child,
                                                       Clock::time_point deadline) {
  child.kill_group_on_exit();
  (void)child.signal_group(SIGTERM);
  co_return co_await finish_stop(child, deadline);
}

}  // namespace qel::app
