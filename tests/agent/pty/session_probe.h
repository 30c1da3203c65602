// Looks at the processes of a terminal session through /proc, for tests that check nothing is
// left behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

// The processes of session `sid` that are still running (zombies excluded).
inline std::vector<int> live_session_members(int sid) {
  std::vector<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(rest >> state >> ppid >> pgrp >> session)) continue;
    if (session == sid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

// True once session `sid` has no running process; false after a generous bound. SIGKILL is
// delivered at once but the kernel tears a process down asynchronously.
inline bool wait_session_gone(int sid) {
  for (int i = 0; i < 2000; ++i) {
    if (live_session_members(sid).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// True once session `sid` has at least `count` running processes; false after a generous bound.
inline bool wait_session_members(int sid, std::size_t count) {
  for (int i = 0; i < 2000; ++i) {
    if (live_session_members(sid).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace qel::test
