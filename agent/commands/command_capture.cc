/*
 * Runs a child process through the app library's captured run and gives a failed run and a
 * finished one the same CapturedCommand shape, so a caller tests `success` and reads `output`
 * instead of handling an error type.
 */
#include "agent/commands/command_capture.h"

#include <fmt/format.h>

#include "app/process/run_blocking.h"
#include "rt/json/reader.h"
#include "rt/utf8.h"

namespace qel::agent {
namespace {

// Whole seconds print as seconds, the rest as milliseconds: 30000 ms gives "30 s", 1500 ms gives
// "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

}  // namespace

CapturedCommand capture_command(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) {
  app::ProcessCommand command;
  command.program = program;
  command.args = args;
  command.stdin_mode = app::Stdio::Null;
  auto run = app::run_captured(command, limit, app::AfterExit::TakeBuffered);
  if (!run) {
    // A timeout is recognised by its message text, so the comparison must be built from the same
    // `limit` that was passed to run_captured.
    if (run.error().message() == app::capture_timeout_message(limit))
      return {.stdout_text = {}, .output = "timed out after " + limit_text(limit), .success = false};
    return {.stdout_text = {}, .output = run.error().message(), .success = false};
  }
  const std::string err = rt::lossy_utf8(run->err);
  return {
      .stdout_text = rt::lossy_utf8(run->out),
      .output = std::string(rt::trim_unicode_whitespace(err)),
      .success = run->status.success(),
  };
}

std::string args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::quoted(args[i]);
  }
  return out + "]";
}

}  // namespace qel::agent
