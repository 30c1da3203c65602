// Watching process groups until nothing of them is left, at the cost of their members rather
// than of the machine: the first look scans /proc for the groups' members, later looks read only
// the members found (each checked by its start time), and /proc is scanned again only before a
// group is declared gone, so that a member forked or moved in meanwhile is not missed.
//
//   auto members = std::make_shared<GroupMembers>(std::vector{child.pid()});
//   bool gone = co_await wait_groups_gone(members, deadline);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace qel::app {

// Thread-safe; a look blocks (it reads /proc), and looks wait for one another.
class GroupMembers {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches `groups`, each the first group of a session of the same id, as a child made with
  // ProcessCommand::new_process_group leads: a member is a process of that group and session
  // that has not ended (ProcStat::has_ended). `proc` is where the process file system is.
  explicit GroupMembers(std::vector<int> groups, std::filesystem::path proc = "/proc");

  // Those of the groups that still have a member, in the order given. A group found without
  // one is gone for good and is not looked at again. A scan of /proc that `deadline` cuts short
  // leaves the groups it was to settle counted as live. Call it from the blocking pool.
  std::vector<int> live_groups(Clock::time_point deadline = Clock::time_point::max());

  // The pids of the members the last finished look found, for a report of what is left. Never
  // waits for a look: it may be called from an I/O thread.
  std::vector<int> known_members();

 private:
  struct Member {
    int pid = 0;
    int group = 0;
    std::uint64_t start_time = 0;
  };

  // Replaces the known members of `groups` with what /proc holds now; false, and nothing
  // changed, when `deadline` came first.
  bool scan(std::span<const int> groups, Clock::time_point deadline);
  // Drops the known members that have ended, left the group or are another process now.
  void refresh();

  // Records what the look that ends now has found, for known_members; returns `live`.
  std::vector<int> publish(std::vector<int> live);

  std::mutex mu_;  // held through a look
  const std::filesystem::path proc_;
  std::vector<int> groups_;      // guarded by mu_: not yet found gone, in the order given
  std::vector<Member> members_;  // guarded by mu_
  bool scanned_ = false;         // guarded by mu_: a whole scan has found the first members

  std::mutex found_mu_;     // held only to copy the pids below
  std::vector<int> found_;  // guarded by found_mu_: the members the last finished look found
};

// Looks at the groups of `members` until none of them has a member (true) or `deadline` has
// passed (false): soon at first, then less often. Each look runs on the blocking pool, raced
// against the deadline, so a look that takes long never stretches the wait; it runs on to its
// end meanwhile and the next look waits for it.
boost::asio::awaitable<bool> wait_groups_gone(std::shared_ptr<GroupMembers> members,
                                              GroupMembers::Clock::time_point deadline);

}  // namespace qel::app
