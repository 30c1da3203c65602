// A process that leads a session and process group of its own, forked by the test and reaped
// only when the test says so: until then its pid, and its group's id, stay its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::test {

class SessionLeader {
 public:
  // Runs `argv` (a path, not searched on PATH) in `cwd`, its standard streams on /dev/null.
  // `traced`: it asks to be traced by the test before it runs, so that it stops, traced ('t'),
  // at its exec.
  SessionLeader(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                bool traced = false) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string dir = cwd.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe in the child of a process with threads, up to the exec.
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      if (traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  SessionLeader(const SessionLeader&) = delete;
  SessionLeader& operator=(const SessionLeader&) = delete;
  ~SessionLeader() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    reap();
  }

  int pid() const { return pid_; }

  // Waits for its end and reaps it.
  void reap() {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, __WALL);
      if (r < 0 && errno == EINTR) continue;
      // A traced child reports its stops too.
      if (r == pid_ && !WIFEXITED(status) && !WIFSIGNALED(status)) continue;
      break;
    }
    reaped_ = true;
  }

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

}  // namespace qel::test
