// Waits on the processes of a terminal session, for tests that check nothing is left behind.
#pragma once

#include <cstddef>

#include "agent/pty/pty.h"
#include "tests/rt/eventually.h"

namespace qel::test {

// True once session `sid` has no running process (SIGKILL is delivered at once, but the kernel
// tears a process down asynchronously); false after a generous bound.
inline bool wait_session_gone(int sid) {
  return rt::testing::eventually_blocking([&] { return agent::pty::session_processes(sid).empty(); });
}

// True once session `sid` has at least `count` running processes; false after a generous bound.
inline bool wait_session_members(int sid, std::size_t count) {
  return rt::testing::eventually_blocking(
      [&] { return agent::pty::session_processes(sid).size() >= count; });
}

}  // namespace qel::test
