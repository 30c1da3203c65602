/*
 * Starts a program with this process's environment, blocks until it ends and folds its wait status
 * into one int.
 */
#include "agent/process/run_program.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qel::agent {

Result<int> run_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp returns the error number instead of reporting it through errno, so strerror gets
  // rc.
  if (int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
      rc != 0) {
    return fail("start " + program + ": " + std::strerror(rc));
  }
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return fail("wait for " + program + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a program ended by SIGKILL (9) yields 137, so death by signal never
  // looks like success.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return fail("wait for " + program + ": unexpected status");
}

}  // namespace qel::agent
