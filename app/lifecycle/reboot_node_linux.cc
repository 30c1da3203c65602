/*
 * Restarts the node by running the shutdown command to its end, or appends a line to a file
 * instead. One function reads the override from the environment; the other takes it as an optional
 * path, whose presence alone picks the branch.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/lifecycle/reboot_node.h"
#include "app/process/run_blocking.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

bool append_line(const std::filesystem::path& target, std::string_view text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  bool ok = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A write may take only part: if 6 of 10 bytes went out, the last 4 go round again.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The close comes first in the expression so that the descriptor is released even after a failed
  // write.
  return ::close(fd) == 0 && ok;
}

}  // namespace

std::optional<std::filesystem::path> reboot_exec_override(const rt::EnvLookup& env) {
  constexpr std::string_view kFake = "fake:";
  auto value = env("QEL_REBOOT_EXEC");
  if (!value || !rt::is_valid_utf8(*value) || !value->starts_with(kFake)) return std::nullopt;
  // A bare "fake:" gives an empty path that is still present, so the outcome is Failed, not a real
  // restart.
  return std::filesystem::path(value->substr(kFake.size()));
}

RebootOutcome reboot_node(const std::optional<std::filesystem::path>& fake_target,
                          std::string_view text) {
  if (fake_target)
    return append_line(*fake_target, text) ? RebootOutcome::Recorded : RebootOutcome::Failed;
  // The Linux program's form: it refuses the Windows one ("/r /t 0").
  ProcessCommand command;
  command.program = "shutdown";
  command.args = {"-r", "now"};
  auto status = run_to_end(command);
  return status && status->success() ? RebootOutcome::Issued : RebootOutcome::Failed;
}

}  // namespace qel::app
