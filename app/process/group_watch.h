// The seam through which the agent hears of the process groups its children lead, so that it
// can keep a record of what runs and stop it should it ever lose track (a crash).
#pragma once

#include <cstdint>
#include <optional>

namespace qel::app {

class GroupWatch {
 public:
  virtual ~GroupWatch() = default;

  // A child that leads a process group of its own has been made: `pid` is its pid and its
  // group's id, `start_time` its start time (field 22 of /proc/PID/stat; none when it could not
  // be read). It has not run its command yet and runs it only once this has returned true, so
  // a record made here is in place before anything of it runs. False: the child must never
  // run its command (the agent is being forced out); it is killed at its gate. The spawn's
  // caller may give the child up meanwhile and kill and reap it: the start time was read while
  // the child was certainly unreaped, so it names this child even when its pid is another
  // process's by the time this runs; never read anything of `pid` here. May block on the file
  // system: called from the blocking pool.
  virtual bool started(int pid, std::optional<std::uint64_t> start_time) = 0;
  // That child has been reaped, or killed at its gate: its group's id may go to another
  // process from now on. Should not wait for the file system: the agent's stop may wait on it.
  virtual void ended(int pid) = 0;
};

}  // namespace qel::app
