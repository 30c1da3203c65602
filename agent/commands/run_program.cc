/*
 * Runs a program to its end and reduces its status to one exit code; a failure carries "start "
 * and the program name.
 */
#include "agent/commands/run_program.h"

#include "app/process/run_blocking.h"

namespace qel::agent {

Result<int> run_program(const std::string& program, const std::vector<std::string>& args) {
  app::ProcessCommand command;
  command.program = program;
  command.args = args;
  auto status = app::run_to_end(command);
  if (!status) return std::unexpected(status.error().prefixed("start " + program));
  return status->report_code();
}

}  // namespace qel::agent
