// What /proc tells of processes: one process's state, group and start time, and which process
// groups still have a member that has not ended.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::app {

struct ProcStat {
  char state = 0;                // 'R', 'S', 'T', 'D', 'Z' ...
  int group = 0;                 // its process group's id (field 5)
  int session = 0;               // its session's id (field 6)
  std::uint64_t start_time = 0;  // clock ticks since the boot (field 22)
};

// None when the process is gone, or its line cannot be read.
std::optional<ProcStat> read_proc_stat(int pid);

// Those of `groups` that have a member that has not ended (a zombie has ended; a stopped
// process has not): one pass over /proc for all of them, in the order given.
std::vector<int> groups_with_live_members(std::span<const int> groups);

}  // namespace qel::app
