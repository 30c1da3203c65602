// A process's state as /proc shows it, for tests that check what became of a process.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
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

// Its number of threads (field 20 of /proc/<pid>/stat), or 0 when the process is gone.
inline int proc_threads(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 20 && fields >> field; ++i) {
  }
  return std::atoi(field.c_str());
}

// Ended: gone, or a zombie whose reaping is not the test's to see (its parent died first). A
// process whose first thread has ended while others run on shows 'Z' too, with 2 threads or
// more: it has not ended.
inline bool process_ended(int pid) {
  const char state = proc_state(pid);
  return state == 0 || (state == 'Z' && proc_threads(pid) <= 1);
}

}  // namespace qel::test
