#include "app/process/group_stop.h"

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "app/process/group_members.h"
#include "rt/time.h"

namespace qel::app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// "3 s", "250 ms".
std::string duration_text(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// "processes 4242, 4250 of its group".
std::string members_text(const std::vector<int>& pids) {
  std::string text = pids.size() == 1 ? "process " : "processes ";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(pids[i]);
  }
  return text + " of its group";
}

// SIGTERM to the group, and SIGCONT so that a stopped process of it acts on it now rather than
// sitting out the grace.
void ask_group_to_end(ChildProcess& child) {
  (void)child.signal_group(SIGTERM);  // a failed first signal shows in what follows
  (void)child.signal_group(SIGCONT);
}

// After SIGKILL: waits up to `kill_wait` for the child to end and its group to have no process
// left, then reaps the child. Past that, an error saying what is left, and the child unreaped.
asio::awaitable<Result<ExitStatus>> reap_after_kill(ChildProcess& child,
                                                    std::shared_ptr<GroupMembers> members,
                                                    Clock::duration kill_wait) {
  using rt::operator||;
  const auto deadline = Clock::now() + kill_wait;
  const std::string after = " " + duration_text(kill_wait) + " after SIGKILL";
  auto ended = co_await (child.wait_ended() || rt::sleep_for(kill_wait));
  if (ended.index() == 1) co_return fail("still running" + after);
  if (auto& status = std::get<0>(ended); !status) co_return std::unexpected(status.error());
  if (!co_await wait_groups_gone(members, deadline)) {
    const auto left = members->known_members();
    if (left.empty()) co_return fail("its process group still running" + after);
    co_return fail(members_text(left) + " still running" + after);
  }
  co_return co_await child.wait();
}

// The grace until `deadline`, then SIGKILL to what is left and the reap.
asio::awaitable<GroupStopResult> finish_stop(ChildProcess& child, Clock::time_point deadline,
                                             Clock::duration kill_wait) {
  using rt::operator||;
  auto members = std::make_shared<GroupMembers>(std::vector<int>{child.pid()});
  auto ended = co_await (child.wait_ended() || rt::sleep_for(deadline - Clock::now()));
  if (ended.index() == 0 && std::get<0>(ended)) co_await wait_groups_gone(members, deadline);
  // Unreaped, the child still holds its group's id, so this reaches only its group.
  auto killed = child.signal_group(SIGKILL);
  (void)child.kill();  // the child itself, through its pidfd, whatever its group
  auto status = co_await reap_after_kill(child, std::move(members), kill_wait);
  if (!killed)
    co_return std::unexpected(GroupStopFailure{GroupStopFailure::Step::Kill, killed.error()});
  if (!status)
    co_return std::unexpected(GroupStopFailure{GroupStopFailure::Step::Wait, status.error()});
  co_return *status;
}

}  // namespace

asio::awaitable<GroupStopResult> stop_group(ChildProcess& child, Clock::duration grace,
                                            Clock::duration kill_wait) {
  const auto deadline = Clock::now() + grace;
  // However the child ends, the rest of its group goes before it is reaped.
  child.kill_group_on_exit();
  ask_group_to_end(child);
  co_return co_await finish_stop(child, deadline, kill_wait);
}

asio::awaitable<GroupStopResult> stop_group_after_exit(ChildProcess& child,
                                                       Clock::time_point deadline,
                                                       Clock::duration kill_wait) {
  child.kill_group_on_exit();
  ask_group_to_end(child);
  co_return co_await finish_stop(child, deadline, kill_wait);
}

}  // namespace qel::app
