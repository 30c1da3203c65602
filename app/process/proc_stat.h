// What /proc tells of one process: its state, group, session, threads and start time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::app {

struct ProcStat {
  char state = 0;                // 'R', 'S', 'T', 't', 'D', 'Z' ...
  int group = 0;                 // its process group's id (field 5)
  int session = 0;               // its session's id (field 6)
  int threads = 0;               // its number of threads (field 20)
  std::uint64_t start_time = 0;  // clock ticks since the boot (field 22)

  // Ended: a zombie with no thread left, or dead. A process whose first thread has ended
  // while others run on shows 'Z' too, but lives (and acts on signals); a stopped or traced
  // process lives.
  bool has_ended() const;
};

// None when the process is gone, or its line cannot be read.
std::optional<ProcStat> read_proc_stat(int pid);

// The line of /proc/PID/stat; none when it is not one.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

}  // namespace qel::app
