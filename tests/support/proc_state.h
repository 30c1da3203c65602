// A process's state as /proc shows it, for tests that check what became of a process.
#pragma once

#include <fstream>
#include <string>

namespace qel::test {

// 'R', 'S', 'Z' ... from /proc/<pid>/stat, or 0 when the process is gone.
inline char proc_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Ended: gone, or a zombie whose reaping is not the test's to see (its parent died first).
inline bool process_ended(int pid) {
  const char state = proc_state(pid);
  return state == 0 || state == 'Z';
}

}  // namespace qel::test
