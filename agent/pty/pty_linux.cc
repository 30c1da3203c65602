// The pseudo-terminal facility on Linux: posix_openpt, a forked child that becomes a session
// leader with the terminal as its controlling terminal, and /proc to find the processes left
// in that session.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "agent/pty/pty.h"

extern char** environ;

namespace qel::agent::pty {

namespace detail {

struct Wake {
  int fd = -1;
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
};

struct ChildState {
  pid_t pid = -1;
  ~ChildState();
};

}  // namespace detail

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

Error errno_error(std::string_view what, int err = errno) {
  return Error(std::string(what) + ": " + errno_text(err));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The whole of a small file; what was read before an error (none is thrown: a /proc file of
// a process that ends meanwhile fails its read with ESRCH).
std::string read_small_file(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<int> session_processes(int sid) {
  std::vector<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The process may end while this runs: its file then reads as nothing.
    const std::string stat = read_small_file(it->path() / "stat");
    // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(rest >> state >> ppid >> pgrp >> session)) continue;
    if (session != sid || state == 'Z' || state == 'X') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

namespace {

Result<void> kill_session(pid_t leader) {
  // The leader's process group first: the common case, and it needs no /proc.
  if (::kill(-leader, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(errno_error("kill"));
  // Then whatever else the session holds: background jobs of a job-control shell sit in
  // process groups of their own. A process may fork while this runs, so scan until a round
  // finds nobody new.
  std::set<pid_t> signalled;
  const pid_t self = ::getpid();
  for (int round = 0; round < 64; ++round) {
    bool found = false;
    for (pid_t pid : session_processes(leader)) {
      if (pid == self || !signalled.insert(pid).second) continue;
      ::kill(pid, SIGKILL);
      found = true;
    }
    if (!found) break;
  }
  return {};
}

// What a child that could not start the program tells its parent.
struct SpawnFailure {
  int stage = 0;  // 1: chdir, 2: exec, 3: terminal set-up
  int err = 0;
};

std::string stage_text(int stage) {
  switch (stage) {
    case 1:
      return "chdir";
    case 3:
      return "set up terminal";
    default:
      return "exec";
  }
}

// The user's login shell and home directory from the password database.
std::pair<std::string, std::string> login_shell_and_home() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  std::string shell, home;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    if (pw.pw_shell != nullptr) shell = pw.pw_shell;
    if (pw.pw_dir != nullptr) home = pw.pw_dir;
  }
  if (shell.empty() || ::access(shell.c_str(), X_OK) != 0) shell = "/bin/sh";
  if (home.empty()) {
    if (const char* h = std::getenv("HOME"); h != nullptr) home = h;
  }
  return {shell, home};
}

// The kernel's forms of sigaction and of a signal set, used without glibc: its wrappers refuse
// (sigaction) or leave out (sigprocmask) the two signals it keeps for itself, 32 and 33.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
using KernelSigset = unsigned long;

KernelSigset set_thread_signal_mask(KernelSigset mask) {
  KernelSigset old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, &old, sizeof mask);
  return old;
}

// In a child forked with every signal blocked: every handler back to its default, and only
// then nothing blocked. A signal that came in between waited, and meets the default action,
// never a handler of the agent's running in this copy of it. Async-signal-safe.
void reset_signals_in_child() {
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int signo = 1; signo < _NSIG; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, signo, &dfl, nullptr, sizeof dfl.mask);
  }
  set_thread_signal_mask(0);
}

// The program's path: as given when it names a directory, else the first executable of that
// name on PATH.
std::string resolve_program(const std::string& name, const std::map<std::string, std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  auto it = env.find("PATH");
  std::string path = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

}  // namespace

detail::ChildState::~ChildState() {
  if (pid <= 0) return;
  (void)kill_session(pid);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// ---- Killer and Child ----

Result<void> Killer::kill() const { return kill_session(state_->pid); }

Child::Child(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
Child::~Child() = default;

int Child::pid() const { return state_->pid; }

Result<ExitStatus> Child::wait() {
  siginfo_t info{};
  // WNOWAIT leaves the program unreaped: its number stays ours until the last owner goes.
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(errno_error("wait"));
  }
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = static_cast<std::uint32_t>(info.si_status);
  } else {
    const char* text = ::sigdescr_np(info.si_status);
    status.description = text != nullptr ? text : "Signal " + std::to_string(info.si_status);
  }
  return status;
}

// ---- Reader and Writer ----

Reader::Reader(int fd, std::shared_ptr<detail::Wake> wake) : fd_(fd), wake_(std::move(wake)) {}
Reader::Reader(Reader&& o) noexcept : fd_(std::exchange(o.fd_, -1)), wake_(std::move(o.wake_)) {}
Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    wake_ = std::move(o.wake_);
  }
  return *this;
}
Reader::~Reader() { close_fd(fd_); }

Result<std::size_t> Reader::read(std::span<std::byte> buffer) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("poll terminal"));
    }
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // EIO: the last holder of the child side closed it; the output has ended.
    if (errno == EIO) return 0;
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(errno_error("read terminal"));
  }
}

Writer::Writer(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}
Writer::Writer(Writer&& o) noexcept : fd_(std::exchange(o.fd_, -1)), limit_(o.limit_) {}
Writer& Writer::operator=(Writer&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    limit_ = o.limit_;
  }
  return *this;
}
Writer::~Writer() { close_fd(fd_); }

// The controlling side is non-blocking (see Pty::open): a full input buffer is waited out with
// poll, within the limit.
Result<void> Writer::write_all(std::span<const std::byte> bytes) {
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(errno_error("write terminal"));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return fail("write terminal: input not taken within " + std::to_string(limit_.count()) +
                  "ms");
    }
    pollfd fd{fd_, POLLOUT, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::unexpected(errno_error("poll terminal"));
    }
  }
  return {};
}

Result<void> Writer::flush() { return {}; }

// ---- Pty ----

Pty::Pty(int master, int slave, std::shared_ptr<detail::Wake> wake)
    : master_(master), slave_(slave), wake_(std::move(wake)) {}
Pty::Pty(Pty&& o) noexcept
    : master_(std::exchange(o.master_, -1)),
      slave_(std::exchange(o.slave_, -1)),
      writer_taken_(o.writer_taken_),
      wake_(std::move(o.wake_)) {}
Pty& Pty::operator=(Pty&& o) noexcept {
  if (this != &o) {
    close_fd(master_);
    close_fd(slave_);
    master_ = std::exchange(o.master_, -1);
    slave_ = std::exchange(o.slave_, -1);
    writer_taken_ = o.writer_taken_;
    wake_ = std::move(o.wake_);
  }
  return *this;
}
Pty::~Pty() {
  close_fd(master_);
  close_fd(slave_);
}

Result<Pty> Pty::open(Size size) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(errno_error("open pseudo-terminal"));
  // Non-blocking, so that input writes can give up (Writer) while reads wait in poll (Reader).
  // The child side is a file of its own and stays blocking.
  if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    auto err = errno_error("prepare pseudo-terminal");
    ::close(master);
    return std::unexpected(err);
  }
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    auto err = errno_error("prepare pseudo-terminal");
    ::close(master);
    return std::unexpected(err);
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    auto err = errno_error(std::string("open ") + name);
    ::close(master);
    return std::unexpected(err);
  }
  auto wake = std::make_shared<detail::Wake>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) {
    auto err = errno_error("eventfd");
    ::close(master);
    ::close(slave);
    return std::unexpected(err);
  }
  // Line editing that knows UTF-8: erase removes a whole character.
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    tio.c_iflag |= IUTF8;
    (void)::tcsetattr(slave, TCSANOW, &tio);
  }
  Pty pty(master, slave, std::move(wake));
  if (auto r = pty.resize(size); !r) return std::unexpected(r.error());
  return pty;
}

Result<Child> Pty::spawn(const Command& command) {
  if (slave_ < 0) return fail("spawn: the terminal's child side is closed");

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [key, value] : command.env) env[key] = value;

  auto [shell, home] = login_shell_and_home();
  std::vector<std::string> args = command.argv;
  std::string program;
  if (args.empty()) {
    program = shell;
    // A leading '-' in argv[0] asks the shell to act as a login shell.
    args.push_back("-" + std::filesystem::path(shell).filename().string());
  } else {
    program = resolve_program(args[0], env);
  }
  std::optional<std::string> cwd;
  bool cwd_required = true;
  if (command.cwd) {
    cwd = command.cwd->string();
  } else if (!home.empty()) {
    cwd = home;
    cwd_required = false;
  }

  std::vector<std::string> env_entries;
  for (const auto& [key, value] : env) env_entries.push_back(key + "=" + value);
  std::vector<char*> argv_ptrs, envp_ptrs;
  for (auto& a : args) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  for (auto& e : env_entries) envp_ptrs.push_back(e.data());
  envp_ptrs.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_error("spawn: pipe"));

  // Until the child has put every handler back to its default, a signal that reaches it (the
  // operator's Ctrl-C goes to the agent's whole process group, which the child is in until
  // setsid) must wait: the agent's handler would run in the child and count it as the agent's
  // own. _Fork, not fork: no library's fork handler runs in the child either.
  const KernelSigset old_mask = set_thread_signal_mask(~KernelSigset{0});
  const pid_t pid = ::_Fork();
  const int fork_error = errno;
  if (pid != 0) set_thread_signal_mask(old_mask);
  if (pid < 0) {
    auto err = errno_error("spawn " + program + ": fork", fork_error);
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(err);
  }
  if (pid == 0) {
    auto give_up = [&](int stage) {
      SpawnFailure w{stage, errno};
      (void)!::write(report[1], &w, sizeof w);
      ::_exit(127);
    };
    reset_signals_in_child();
    if (::setsid() < 0 || ::ioctl(slave_, TIOCSCTTY, 0) != 0) give_up(3);
    if (::dup2(slave_, 0) < 0 || ::dup2(slave_, 1) < 0 || ::dup2(slave_, 2) < 0) give_up(3);
    if (cwd && ::chdir(cwd->c_str()) != 0 && cwd_required) give_up(1);
    // Descriptors another part of the process opened without O_CLOEXEC must not leak into
    // the shell (the report pipe is already close-on-exec).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv_ptrs.data(), envp_ptrs.data());
    give_up(2);
  }

  ::close(report[1]);
  SpawnFailure w;
  ssize_t n;
  while ((n = ::read(report[0], &w, sizeof w)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof w)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::string what = "spawn " + program + ": " + stage_text(w.stage);
    if (w.stage == 1) what += " " + *cwd;
    return std::unexpected(Error(what + ": " + errno_text(w.err)));
  }
  auto state = std::make_shared<detail::ChildState>();
  state->pid = pid;
  return Child(std::move(state));
}

void Pty::close_child_side() { close_fd(slave_); }

Result<Reader> Pty::clone_reader() {
  int fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error("clone terminal reader"));
  return Reader(fd, wake_);
}

Result<Writer> Pty::take_writer(std::chrono::milliseconds limit) {
  if (writer_taken_) return fail("take terminal writer: already taken");
  int fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error("take terminal writer"));
  writer_taken_ = true;
  return Writer(fd, limit);
}

Result<void> Pty::resize(Size size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return std::unexpected(errno_error("resize terminal"));
  return {};
}

void set_thread_name(std::thread& thread, const std::string& name) {
  (void)::pthread_setname_np(thread.native_handle(), name.c_str());
}

void Pty::interrupt_readers() {
  const std::uint64_t one = 1;
  (void)!::write(wake_->fd, &one, sizeof one);
}

}  // namespace qel::agent::pty
