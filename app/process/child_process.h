// Child processes, started with posix_spawn (or fork and execve, when the child must wait at
// a gate before it runs its command) and held through a pidfd.
//
// Every child:
// - gets the standard streams its command asks for and no other descriptor of the agent
//   (descriptors made here are close-on-exec, and the child closes all above 2 before it
//   runs), so a pipe of one child never leaks into another spawned at the same moment;
// - starts with an empty signal mask and every signal at its default action, whatever the
//   agent ignores or blocks (the agent ignores SIGPIPE);
// - is signalled through its pidfd, so a signal can never reach another process that reused
//   its pid;
// - is reaped by its handle's wait or try_wait, or after the handle is dropped by a reaper
//   thread that waits on its pidfd. Nothing here calls wait(-1), and nothing else in the
//   agent may.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <memory>
#include <optional>

#include "app/process/exit_status.h"
#include "app/process/process_command.h"
#include "rt/result.h"

namespace qel::app {

namespace detail {
class ChildCore;
}

// The handle of one running (or ended, not yet dropped) child process.
//
// Thread-safety: kill, signal, signal_group, kill_group_on_exit and try_wait may be called from
// any thread, also while a wait is pending in another task. wait is for one task at a time. Moving
// or destroying the handle while a wait is pending is not allowed.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Never kills the child: a child still running runs on, and one not yet reaped is handed to
  // the reaper. Pipe ends not taken are closed.
  ~ChildProcess();

  // For logs only: never signal a process by this number.
  int pid() const;

  // The agent's ends of the piped streams, each given out once; none for a stream that was
  // not piped or was already taken. Writing to the standard input of a child that has closed
  // it fails with EPIPE ("Broken pipe"), as the agent ignores SIGPIPE.
  std::optional<boost::asio::writable_pipe> take_stdin();
  std::optional<boost::asio::readable_pipe> take_stdout();
  std::optional<boost::asio::readable_pipe> take_stderr();

  // The exit status when the child has ended (it is reaped now), none while it runs. After
  // the first status every later call returns it again.
  Result<std::optional<ExitStatus>> try_wait();

  // Waits for the end of the child and reaps it. Honours per-operation cancellation: raced
  // against a timer (`wait() || sleep_for(limit)`) or cancelled with its task, it throws
  // operation_aborted and leaves the child running and the handle usable.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // As wait, but leaves the ended child unreaped: its pid, and the id of the group it leads,
  // stay its own until a wait or try_wait reaps it.
  boost::asio::awaitable<Result<ExitStatus>> wait_ended();

  // A gated child whose gate was opened (spawn_gated_process): completes once it has run its
  // command, or fails with the reason it could not, with the texts of spawn_process. At once
  // for any other child, and after the first completion. Cancellable as wait is.
  boost::asio::awaitable<Result<>> command_started();

  // SIGKILL to the child itself (not to what it started); does not wait. Succeeds without
  // effect when the child has already ended.
  Result<> kill();
  // Any signal, as kill does.
  Result<> signal(int signo);
  // The signal to the child's whole process group (new_process_group only). Refused once
  // the child has been reaped: an empty group's id may then belong to someone else.
  Result<> signal_group(int signo);
  // For a stop by the agent (new_process_group only; no effect once reaped): from now on the
  // child is not reaped before SIGKILL went to its group, whichever call reaps it (wait,
  // try_wait, the reaper of a dropped handle), so nothing left in its group outlives it, also
  // when it ended at a first SIGTERM that the rest ignored. Without it, what a child leaves in
  // its group when it ends runs on.
  void kill_group_on_exit();

 private:
  friend struct ChildSpawner;
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  boost::asio::awaitable<Result<ExitStatus>> wait_for_end(bool reap);
  std::unique_ptr<Impl> impl_;
};

// The gate of a child spawned by spawn_gated_process: the child exists (it has its pid and its
// start time, and makes its session at once) but runs its command only once the gate is
// opened. Move-only; any thread may hold it.
class ChildGate {
 public:
  ChildGate(ChildGate&&) noexcept;
  ChildGate& operator=(ChildGate&&) noexcept;
  // Unopened: the child ends without running its command (exit code 127) once it reaches the
  // gate, as it does when the agent dies first.
  ~ChildGate();

  // Lets the child run its command; never waits (ChildProcess::command_started tells whether
  // it could). Fails when the child is gone. Once only.
  Result<> open();

 private:
  friend struct ChildSpawner;
  struct Impl;
  explicit ChildGate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct GatedChild {
  ChildProcess process;
  ChildGate gate;
};

// Starts the command. The pipes are bound to `ex`. Fails with the system's error text, as
// "No such file or directory (os error 2)" for a program that is not found (or a missing
// working directory) and "Permission denied (os error 13)" for one that is not executable.
// Refused before anything starts: an environment name that is empty or holds "=" or NUL, and
// a program, argument, value or working directory holding NUL.
Result<ChildProcess> spawn_process(const boost::asio::any_io_executor& ex,
                                   const ProcessCommand& command);

// spawn_process, but the child waits at its gate before it runs the command (forked, it has
// not yet executed it), so that what must be in place before it runs (a record naming it) can
// be made with its pid. Every guarantee of spawn_process holds once it runs; while it waits,
// signals to it are held until it runs the command (SIGKILL excepted), and it holds no
// descriptor of the agent but its streams and its gate. A failure to run the command comes
// back from ChildProcess::command_started.
Result<GatedChild> spawn_gated_process(const boost::asio::any_io_executor& ex,
                                       const ProcessCommand& command);

// Asks for the child's end at once (SIGKILL through its pidfd), dropping any error; does not
// wait. The caller waits afterwards with its own limit.
void kill_child(ChildProcess& child);

}  // namespace qel::app
