/*
 * Polls a GroupMembers until its groups are empty or the deadline passes, racing each look against
 * a timer and pausing longer after each one.
 */
#include "app/process/group_members.h"

#include <algorithm>

#include "rt/blocking.h"
#include "rt/time.h"

namespace qel::app {

namespace asio = boost::asio;
using Clock = GroupMembers::Clock;

namespace {

// Soon at first (most groups are gone right after their leader), then less often.
constexpr std::chrono::milliseconds kFirstLook{10};
constexpr std::chrono::milliseconds kLongestLook{100};

}  // namespace

asio::awaitable<bool> wait_groups_gone(std::shared_ptr<GroupMembers> members,
                                       Clock::time_point deadline) {
  using rt::operator||;
  auto interval = Clock::duration(kFirstLook);
  for (;;) {
    // The look holds its own reference to the members, since it can outlive this coroutine when
    // the timer wins.
    auto look = [members, deadline] { return members->live_groups(deadline).empty(); };
    auto looked =
        co_await (rt::spawn_blocking(std::move(look)) || rt::sleep_for(deadline - Clock::now()));
    if (looked.index() == 1) co_return false;
    if (std::get<0>(looked)) co_return true;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return false;
    // Pauses run 10, 20, 40, 80, then 100 ms, each cut to the time left.
    co_await rt::sleep_for(std::min(interval, left));
    interval = std::min<Clock::duration>(interval * 2, kLongestLook);
  }
}

}  // namespace qel::app
