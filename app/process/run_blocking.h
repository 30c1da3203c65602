// Running a command to its end on the calling thread. These block: call them from the
// blocking pool (rt::spawn_blocking) or before the runtime starts, never on an I/O thread.
#pragma once

#include <chrono>
#include <string>

#include "app/process/exit_status.h"
#include "app/process/process_command.h"
#include "rt/result.h"

namespace qel::app {

// Runs the command and waits for its end without a limit. Its streams are as the command
// says, a piped one counting as null. Fails when it cannot be started (the system's error
// text, as spawn_process gives it) or waited for.
Result<ExitStatus> run_to_end(const ProcessCommand& command);

struct CapturedRun {
  ExitStatus status;
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error
};

// What a capture reads once the child has ended.
enum class AfterExit {
  // On until both streams close or the limit passes, whichever comes first: output of
  // something the child started that still holds the streams is kept.
  ReadUntilClosed,
  // Only what the streams hold at that moment: something the child left running with the
  // streams open cannot hold the caller.
  TakeBuffered,
};

// Runs the command with standard output and error captured (the command's modes for those
// two are ignored; a piped standard input is closed at once). The child must end within
// `limit`: otherwise it is killed (with its process group when it leads one) and reaped, and
// the run fails with capture_timeout_message(limit). Both streams are read as they fill, so
// neither pipe blocks the child.
Result<CapturedRun> run_captured(const ProcessCommand& command, std::chrono::milliseconds limit,
                                 AfterExit after_exit = AfterExit::ReadUntilClosed);

// "timed out after {limit} ms": the error of a capture whose child outlived its limit.
std::string capture_timeout_message(std::chrono::milliseconds limit);

}  // namespace qel::app
