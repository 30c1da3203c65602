// Waits on the processes of a terminal session: nothing left behind, a job in the foreground,
// an output thread stuck sending.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "agent/pty/pty.h"
#include "tests/support/eventually.h"

namespace qel::test {

// True once session `sid` has no running process (SIGKILL is delivered at once, but the kernel
// tears a process down asynchronously); false after a generous bound.
inline bool wait_session_gone(int sid) {
  return rt::testing::eventually_blocking([&] { return agent::pty::session_processes(sid).empty(); });
}

namespace detail {

// From /proc/<pid>/stat: the name, the process group and the terminal's foreground group.
struct ProcStat {
  std::string comm;
  long pgrp = -1;
  long tpgid = -1;
};

inline std::optional<ProcStat> proc_stat(int pid) {
  std::string stat;
  try {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    stat.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return std::nullopt;  // the process ended meanwhile
  }
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat out;
  out.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  long ppid = 0, session = 0, tty = 0;
  if (!(rest >> state >> ppid >> out.pgrp >> session >> tty >> out.tpgid)) return std::nullopt;
  return out;
}

}  // namespace detail

// True once the program `comm` runs in the foreground of session `sid`'s terminal, so that an
// interrupt typed now reaches it; false after a generous bound.
inline bool wait_foreground(int sid, std::string_view comm) {
  return rt::testing::eventually_blocking([&] {
    auto leader = detail::proc_stat(sid);
    if (!leader || leader->tpgid <= 0 || leader->tpgid == sid) return false;
    for (int pid : agent::pty::session_processes(sid)) {
      auto st = detail::proc_stat(pid);
      if (st && st->pgrp == leader->tpgid && st->comm == comm) return true;
    }
    return false;
  });
}

// True once the output thread of terminal session `session_id` in this process has been seen
// in a futex wait (waiting for room in the outbound queue) twenty times with no wait in poll
// (reading the terminal, so the queue had room) between them; false after a generous bound.
// A sample that finds the thread runnable counts neither way: on a loaded machine a thread
// woken by a little room left may wait long for a core.
inline bool wait_output_thread_blocked(const std::string& session_id) {
  const std::string name = ("pty-reader-" + session_id).substr(0, 15);
  auto wchan = [&]() -> std::string {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm, where;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      if (comm != name) continue;
      std::getline(std::ifstream(task.path() / "wchan"), where);
      return where;
    }
    return "";
  };
  int waits = 0;
  return rt::testing::eventually_blocking([&] {
    const std::string where = wchan();
    if (where.starts_with("futex")) {
      ++waits;
    } else if (where.starts_with("poll") || where.empty()) {
      waits = 0;
    }
    return waits >= 20;
  });
}

}  // namespace qel::test
