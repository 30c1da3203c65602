// Starting a child: streams, working directory, environment, signal state, process group; then
// its pidfd. With posix_spawn, or for a gated child with fork and execve, waiting in between.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/process/detail/child_core.h"
#include "rt/os_error.h"

extern char** environ;

namespace qel::app::detail {

namespace {

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<> check_command(const ProcessCommand& c) {
  if (holds_nul(c.program)) return fail("the program name holds a NUL byte");
  for (const auto& a : c.args)
    if (holds_nul(a)) return fail("an argument holds a NUL byte");
  if (c.working_dir && holds_nul(c.working_dir->native()))
    return fail("the working directory holds a NUL byte");
  for (const auto& [name, value] : c.env) {
    if (!is_env_name(name))
      return fail(fmt::format("{} cannot be an environment variable name", quoted_env_name(name)));
    if (holds_nul(value))
      return fail(fmt::format("the value of environment variable {} holds a NUL byte", name));
  }
  return {};
}

// The agent's environment with the additions applied, as "NAME=value" texts.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& additions) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (additions.contains(std::string(name))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : additions) out.push_back(name + "=" + value);
  return out;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

// The file to execute for `program`, searched as execvp does but in the child's PATH: each
// entry in order, an empty entry meaning the working directory. The result is relative to the
// child's working directory when the entry is; `working_dir` only serves the checks made here.
Result<std::string> find_program(const std::string& program, const std::string& path,
                                 const std::optional<std::filesystem::path>& working_dir) {
  if (program.empty()) return fail(rt::os_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  int error = ENOENT;
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    std::filesystem::path checked = candidate;
    if (checked.is_relative() && working_dir) checked = *working_dir / checked;
    struct stat st {};
    if (::stat(checked.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(checked.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(rt::os_error_text(error));
}

// A close-on-exec pipe (or stream socket pair) whose two ends are numbered above 2, so that
// placing one end on a standard stream of the child can never overwrite another end.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe(bool socket = false) {
  int fds[2];
  const int made =
      socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC);
  if (made != 0) return fail(rt::os_error_text(errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(rt::os_error_text(errno));
    end.reset(moved);
  }
  return std::pair(std::move(ends[0]), std::move(ends[1]));
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

int check(int rc, int& first_error) {
  if (rc != 0 && first_error == 0) first_error = rc;
  return rc;
}

// What a spawn needs, made before the child exists: the file found, argv and envp, and the
// child's ends of its piped streams.
struct Launch {
  std::string file;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  Stdio modes[3] = {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit};
  UniqueFd child_ends[3];
};

Result<pid_t> posix_spawn_child(const ProcessCommand& command, Launch& launch) {
  SpawnSetup setup;
  int error = 0;
  for (int n = 0; n < 3; ++n) {
    if (launch.modes[n] == Stdio::Piped) {
      check(::posix_spawn_file_actions_adddup2(&setup.actions_, launch.child_ends[n].get(), n),
            error);
    } else if (launch.modes[n] == Stdio::Null) {
      check(::posix_spawn_file_actions_addopen(&setup.actions_, n, "/dev/null",
                                               n == 0 ? O_RDONLY : O_WRONLY, 0),
            error);
    }
  }
  if (command.working_dir)
    check(::posix_spawn_file_actions_addchdir_np(&setup.actions_, command.working_dir->c_str()),
          error);
  // Whatever another thread opened without close-on-exec stays out of the child too.
  check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3), error);

  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.new_process_group) flags |= POSIX_SPAWN_SETSID;
  check(::posix_spawnattr_setsigmask(&setup.attr_, &none), error);
  check(::posix_spawnattr_setsigdefault(&setup.attr_, &all), error);
  check(::posix_spawnattr_setflags(&setup.attr_, flags), error);
  if (error != 0) return fail(rt::os_error_text(error));

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, launch.file.c_str(), &setup.actions_, &setup.attr_,
                             launch.argv.data(), launch.envp.data());
      rc != 0)
    return fail(rt::os_error_text(rc));
  return pid;
}

// The exit code of a gated child that could not run its command: it failed to, or its gate
// closed unopened.
constexpr int kNotRun = 127;

// What a gated child reads and writes between fork and execve, all made before the fork.
struct GatedChildPlan {
  const char* file;
  char* const* argv;
  char* const* envp;
  const Stdio* modes;
  const UniqueFd* child_ends;
  const char* working_dir;  // none: the agent's
  bool new_session;
  int gate;     // the child's end of the gate
  int failure;  // where it writes the errno of a failure to run its command
  int max_fd;   // above every descriptor, for a kernel without close_range
};

// The kernel's form of sigaction, set without glibc, whose wrapper refuses the two signals
// it keeps for itself.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

void close_from_to(int first, int last, int max_fd) {
  if (first > last) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0)
    return;
  for (int fd = first; fd <= std::min(last, max_fd); ++fd) ::close(fd);
}

// A gated child's end when it cannot run its command: the error goes to the agent.
[[noreturn]] void gated_child_failed(int failure, int error) {
  (void)!::write(failure, &error, sizeof error);
  ::_exit(kNotRun);
}

// The child between fork and execve: only async-signal-safe calls, since any other thread of
// the agent may have held a lock at the fork. Every signal is blocked from the fork on.
[[noreturn]] void run_gated_child(const GatedChildPlan& plan) {
  const int failure = plan.failure;
  // First, so that its group exists as soon as can be: a signal to the group before it does
  // reaches the child alone (ChildCore::signal_group).
  if (plan.new_session && ::setsid() < 0) gated_child_failed(failure, errno);
  for (int n = 0; n < 3; ++n) {
    if (plan.modes[n] == Stdio::Piped) {
      if (::dup2(plan.child_ends[n].get(), n) < 0) gated_child_failed(failure, errno);
    } else if (plan.modes[n] == Stdio::Null) {
      const int fd = ::open("/dev/null", n == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) gated_child_failed(failure, errno);
      if (fd != n) {
        if (::dup2(fd, n) < 0) gated_child_failed(failure, errno);
        ::close(fd);
      }
    }
  }
  if (plan.working_dir && ::chdir(plan.working_dir) != 0) gated_child_failed(failure, errno);
  // Nothing of the agent's is held while waiting: an agent that dies must leave its other
  // gates, pipes and sockets closed.
  const int low = std::min(plan.gate, plan.failure);
  const int high = std::max(plan.gate, plan.failure);
  close_from_to(3, low - 1, plan.max_fd);
  close_from_to(low + 1, high - 1, plan.max_fd);
  close_from_to(high + 1, ~0U >> 1, plan.max_fd);

  char go = 0;
  ssize_t got;
  do {
    got = ::read(plan.gate, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(kNotRun);  // the agent let go of the gate without opening it
  ::close(plan.gate);

  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int signo = 1; signo < _NSIG; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, signo, &dfl, nullptr, sizeof dfl.mask);
  }
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::execve(plan.file, plan.argv, plan.envp);
  gated_child_failed(failure, errno);
}

Result<pid_t> fork_gated_child(const ProcessCommand& command, Launch& launch, UniqueFd gate,
                               UniqueFd failure) {
  rlimit files{};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1u << 20)
                         ? static_cast<int>(files.rlim_cur)
                         : (1 << 20);
  const GatedChildPlan plan{
      .file = launch.file.c_str(),
      .argv = launch.argv.data(),
      .envp = launch.envp.data(),
      .modes = launch.modes,
      .child_ends = launch.child_ends,
      .working_dir = command.working_dir ? command.working_dir->c_str() : nullptr,
      .new_session = command.new_process_group,
      .gate = gate.get(),
      .failure = failure.get(),
      .max_fd = max_fd,
  };
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // _Fork, not fork: no atfork handler of a library runs in the child.
  const pid_t pid = ::_Fork();
  if (pid == 0) run_gated_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(rt::os_error_text(fork_error));
  return pid;
}

}  // namespace

Result<SpawnedChild> spawn_child(const ProcessCommand& command, SpawnStart start) {
  if (auto ok = check_command(command); !ok) return std::unexpected(ok.error());

  Launch launch;
  launch.env = child_environment(command.env);
  auto file = find_program(command.program, env_value(launch.env, "PATH").value_or("/bin:/usr/bin"),
                           command.working_dir);
  if (!file) return std::unexpected(file.error());
  launch.file = std::move(*file);

  SpawnedChild out;
  launch.modes[0] = command.stdin_mode;
  launch.modes[1] = command.stdout_mode;
  launch.modes[2] = command.stderr_mode;
  UniqueFd* parent_ends[3] = {&out.stdin_fd, &out.stdout_fd, &out.stderr_fd};
  for (int n = 0; n < 3; ++n) {
    if (launch.modes[n] != Stdio::Piped) continue;
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    // Standard input: the child reads, the agent writes; the other two the reverse.
    if (n == 0) {
      launch.child_ends[n] = std::move(p->first);
      *parent_ends[n] = std::move(p->second);
    } else {
      launch.child_ends[n] = std::move(p->second);
      *parent_ends[n] = std::move(p->first);
    }
  }

  launch.argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) launch.argv.push_back(const_cast<char*>(a.c_str()));
  launch.argv.push_back(nullptr);
  for (const auto& e : launch.env) launch.envp.push_back(const_cast<char*>(e.c_str()));
  launch.envp.push_back(nullptr);

  Result<pid_t> pid = fail("not started");
  if (start == SpawnStart::Now) {
    pid = posix_spawn_child(command, launch);
  } else {
    auto gate = make_pipe(true);
    if (!gate) return std::unexpected(gate.error());
    auto failure = make_pipe();
    if (!failure) return std::unexpected(failure.error());
    pid = fork_gated_child(command, launch, std::move(gate->second), std::move(failure->second));
    out.gate_fd = std::move(gate->first);
    out.failure_fd = std::move(failure->first);
  }
  if (!pid) return std::unexpected(pid.error());
  out.pid = *pid;

  // The child stays unreaped until we reap it, so its pid cannot be reused before the pidfd
  // is open.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, out.pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    ::kill(out.pid, SIGKILL);
    while (::waitpid(out.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("open a pidfd: " + rt::os_error_text(e));
  }
  out.pidfd.reset(pidfd);
  return out;
}

Result<> open_child_gate(UniqueFd gate) {
  // The byte fits the empty socket: the send never waits, whatever the child does.
  const char go = 1;
  ssize_t sent;
  do {
    sent = ::send(gate.get(), &go, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent != 1) return fail(rt::os_error_text(errno));
  return {};
}

std::optional<int> exec_failure(std::string_view report) {
  int error = 0;
  if (report.size() != sizeof error) return std::nullopt;
  std::memcpy(&error, report.data(), sizeof error);
  return error;
}

}  // namespace qel::app::detail
