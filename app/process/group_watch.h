// The seam through which the agent hears of the process groups its children lead, so that it
// can keep a record of what runs and stop it should it ever lose track (a crash).
#pragma once

namespace qel::app {

class GroupWatch {
 public:
  virtual ~GroupWatch() = default;

  // A child that leads a process group of its own has been made: `pid` is its pid and its
  // group's id. It has not run its command yet and runs it only once this has returned true,
  // so a record made here is in place before anything of it runs. False: the child must never
  // run its command (the agent is being forced out); it is killed at its gate. Either way it
  // is not reaped before ended() is called for it. May block on the file system: called from
  // the blocking pool.
  virtual bool started(int pid) = 0;
  // That child has been reaped, or killed at its gate: its group's id may go to another
  // process from now on. May block as started() does.
  virtual void ended(int pid) = 0;
};

}  // namespace qel::app
