#include "agent/pty/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/pty/session_probe.h"
#include "tests/support/temp_dir.h"

namespace qel::agent::pty {
namespace {

using namespace std::chrono_literals;

// Collects a terminal's output on a thread of its own, as the agent's reader thread does.
class OutputCollector {
 public:
  explicit OutputCollector(Reader reader)
      : thread_([this, r = std::move(reader)]() mutable { run(r); }) {}
  ~OutputCollector() {
    if (thread_.joinable()) thread_.join();
  }

  // True once the output holds `text`; false after a generous bound (a failure, not a timing).
  bool wait_for(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return out_.find(text) != std::string::npos; });
  }
  // True once the reader saw the end of the output.
  bool wait_end() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  void run(Reader& reader) {
    std::byte buf[4096];
    for (;;) {
      auto n = reader.read(buf);
      std::lock_guard lock(mu_);
      if (!n || *n == 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      out_.append(reinterpret_cast<const char*>(buf), *n);
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  std::thread thread_;
};

void type(Writer& w, std::string_view text) {
  ASSERT_TRUE(w.write_all(std::as_bytes(std::span(text.data(), text.size()))).has_value());
}

// The collector goes last: the child going first kills what is left, so its reader ends.
struct Started {
  std::unique_ptr<OutputCollector> output;
  Pty pty;
  Child child;
  Writer writer;
};

Started start(Command command, Size size = {}) {
  auto pty = Pty::open(size);
  EXPECT_TRUE(pty.has_value()) << pty.error().message();
  auto child = pty->spawn(command);
  EXPECT_TRUE(child.has_value()) << child.error().message();
  pty->close_child_side();
  auto reader = pty->clone_reader();
  auto writer = pty->take_writer();
  EXPECT_TRUE(reader && writer);
  return Started{std::make_unique<OutputCollector>(std::move(*reader)), std::move(*pty),
                 std::move(*child), std::move(*writer)};
}

Command run(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  return c;
}

const std::vector<std::string> kBash = {"bash", "--norc", "--noprofile", "-i"};

TEST(Pty, RunsCommandWithSizeEnvironmentAndDirectoryAndReportsExitCode) {
  test::TempDir dir;
  auto s = start({.argv = {"/bin/sh", "-c", "stty size; echo \"$TERM|$(pwd)\"; exit 3"},
                  .cwd = dir.path(),
                  .env = {{"TERM", "xterm-256color"}}},
                 {.rows = 30, .cols = 100});
  EXPECT_TRUE(s.output->wait_end());
  auto status = s.child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3u);
  EXPECT_EQ(status->description, "");
  EXPECT_NE(s.output->text().find("30 100"), std::string::npos) << s.output->text();
  EXPECT_NE(s.output->text().find("xterm-256color|" + dir.path().string()), std::string::npos)
      << s.output->text();
}

TEST(Pty, ResizeIsSeenByTheProgram) {
  auto s = start(run({"/bin/sh", "-c", "read x; stty size; read x"}));
  ASSERT_TRUE(s.pty.resize({.rows = 41, .cols = 132}).has_value());
  type(s.writer, "\n");
  EXPECT_TRUE(s.output->wait_for("41 132"));
  type(s.writer, "\n");
  EXPECT_TRUE(s.output->wait_end());
}

TEST(Pty, DefaultShellIsALoginShell) {
  // A home of its own: the login shell neither reads the user's profile nor writes history.
  test::TempDir home;
  Command command;
  command.env = {{"HOME", home.path().string()}, {"HISTFILE", ""}};
  auto s = start(command);
  type(s.writer, "echo \"marker-$((40 + 2)) $0\"; exit 7\n");
  EXPECT_TRUE(s.output->wait_end());
  EXPECT_EQ(s.child.wait()->code, 7u);
  EXPECT_TRUE(s.output->text().find("marker-42 -") != std::string::npos) << s.output->text();
}

TEST(Pty, KillEndsTheShellAndItsBackgroundJobsSoTheOutputEnds) {
  auto s = start(run(kBash));
  type(s.writer, "sleep 1000 & sleep 1001 & echo \"jobs-$((1 + 1))\"\n");
  ASSERT_TRUE(s.output->wait_for("jobs-2"));
  const int sid = s.child.pid();
  ASSERT_GE(pty::session_processes(sid).size(), 3u);

  ASSERT_TRUE(s.child.killer().kill().has_value());
  // No interrupt: the end of the output comes from the kill alone.
  EXPECT_TRUE(s.output->wait_end());
  auto status = s.child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, std::nullopt);
  EXPECT_EQ(status->description, "Killed");
  EXPECT_TRUE(test::wait_session_gone(sid));
}

TEST(Pty, InterruptReleasesAReaderThatAnEscapedProcessKeepsOpen) {
  test::TempDir dir;
  const auto pid_file = dir / "pid";
  // The escaped process starts a session of its own, out of reach of the kill, and keeps the
  // terminal open.
  auto s = start(run({"/bin/sh", "-c",
                       "setsid sh -c 'echo $$ > " + pid_file.string() +
                               "; exec sleep 1000' & while [ ! -s " + pid_file.string() +
                               " ]; do sleep 0.01; done; echo started; exec sleep 1000"}));
  ASSERT_TRUE(s.output->wait_for("started"));
  ASSERT_TRUE(s.child.killer().kill().has_value());
  s.pty.interrupt_readers();
  EXPECT_TRUE(s.output->wait_end());

  int escaped = 0;
  std::ifstream(pid_file) >> escaped;
  ASSERT_GT(escaped, 0);
  ::kill(escaped, SIGKILL);
}

TEST(Pty, DroppingTheChildKillsWhatIsLeftOfItsSession) {
  int sid = 0;
  std::unique_ptr<OutputCollector> output;
  {
    auto s = start(run(kBash));
    type(s.writer, "sleep 1000 & echo \"bg-$((2 + 2))\"\n");
    ASSERT_TRUE(s.output->wait_for("bg-4"));
    sid = s.child.pid();
    output = std::move(s.output);
  }
  EXPECT_TRUE(test::wait_session_gone(sid));
  EXPECT_TRUE(output->wait_end());
}

TEST(Pty, SpawnFailuresNameTheProgram) {
  const struct {
    Command command;
    std::string expected;
  } cases[] = {
      {run({"/nonexistent/shell"}), "spawn /nonexistent/shell: exec: No such file"},
      {Command{.argv = {"/bin/sh"}, .cwd = "/nonexistent/dir", .env = {}}, "spawn /bin/sh: chdir /nonexistent/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto pty = Pty::open({});
    ASSERT_TRUE(pty.has_value());
    auto child = pty->spawn(c.command);
    ASSERT_FALSE(child.has_value());
    EXPECT_NE(child.error().message().find(c.expected), std::string::npos)
        << child.error().message();
  }
}

TEST(Pty, InputBeyondWhatTheProgramReadsFailsAtTheWritersLimit) {
  auto pty = Pty::open({});
  ASSERT_TRUE(pty.has_value());
  auto child = pty->spawn(run({"sleep", "1000"}));
  ASSERT_TRUE(child.has_value());
  pty->close_child_side();
  auto writer = pty->take_writer(100ms);
  ASSERT_TRUE(writer.has_value());
  const std::string line(1023, 'x');
  std::string input;
  while (input.size() < 256 * 1024) input += line + "\n";
  auto written = writer->write_all(std::as_bytes(std::span(input)));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "write terminal: input not taken within 100ms");
  ASSERT_TRUE(child->killer().kill().has_value());
}

TEST(Pty, InputLargerThanTheTerminalBufferReachesAReadingProgram) {
  auto s = start(run({"/bin/sh", "-c", "wc -c; echo done"}));
  std::string input;
  for (int i = 0; i < 256; ++i) input += std::string(1023, 'a' + i % 26) + "\n";
  type(s.writer, input);
  type(s.writer, "\x04");  // end of input for wc
  ASSERT_TRUE(s.output->wait_for("done"));
  EXPECT_NE(s.output->text().find("262144"), std::string::npos);
}

TEST(Pty, OnlyOneWriter) {
  auto pty = Pty::open({});
  ASSERT_TRUE(pty.has_value());
  EXPECT_TRUE(pty->take_writer().has_value());
  EXPECT_FALSE(pty->take_writer().has_value());
}

// ---- Signals at the shell's start ----

// Records the process each run of a signal handler happens in, through a pipe, as the agent's
// own signal handling does (Asio's handler writes the signal's number to a pipe that its
// io_context reads): a forked child that runs the handler writes into the same pipe, and the
// parent takes the child's signal for one of its own.
class HandlerRuns {
 public:
  explicit HandlerRuns(int signo) : signo_(signo) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    struct sigaction action {};
    action.sa_handler = &HandlerRuns::record;
    action.sa_flags = SA_RESTART;
    ::sigaction(signo_, &action, &old_);
  }
  ~HandlerRuns() {
    ::sigaction(signo_, &old_, nullptr);
    ::close(write_fd_.exchange(-1));
    ::close(read_fd_);
  }

  // The processes the handler ran in so far, one entry a run.
  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    pid_t pid = 0;
    while (::read(read_fd_, &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid)) {
      out.push_back(pid);
    }
    return out;
  }

 private:
  static void record(int) {
    const int saved = errno;
    const pid_t pid = ::getpid();
    (void)!::write(write_fd_.load(), &pid, sizeof pid);
    errno = saved;
  }

  static inline std::atomic<int> write_fd_{-1};
  int signo_;
  int read_fd_ = -1;
  struct sigaction old_ {};
};

// A library's fork handler runs in the child right after fork: while armed, this one sends
// the child a signal then, the earliest instant a signal from outside could reach it.
std::atomic<int> fork_hook_signal{0};

void signal_child_from_fork_hook() {
  if (const int signo = fork_hook_signal.load(); signo != 0) ::kill(::getpid(), signo);
}

// Signals every child of thread `tid` over and over, from a thread of its own, while a round
// is open: a child is reached within microseconds of its fork, at whatever step of its start
// it is then. Children are signalled only within a round, which ends before the test reaps
// them, so no number the kernel has handed on to another process is ever signalled.
class ChildSignaller {
 public:
  ChildSignaller(pid_t tid, int signo)
      : children_("/proc/self/task/" + std::to_string(tid) + "/children"),
        signo_(signo),
        thread_([this] { run(); }) {}
  ~ChildSignaller() {
    stop_ = true;
    active_ = true;
    active_.notify_one();
    thread_.join();
  }

  void begin_round() {
    active_ = true;
    active_.notify_one();
  }
  // Returns once no signal of the round can be sent any more.
  void end_round() {
    active_ = false;
    while (sweeping_) std::this_thread::yield();
  }

 private:
  void run() {
    while (!stop_) {
      active_.wait(false);
      sweeping_ = true;
      if (active_ && !stop_) sweep();
      sweeping_ = false;
    }
  }

  void sweep() {
    const int fd = ::open(children_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return;
    buf[n] = '\0';
    std::istringstream pids(buf);
    for (pid_t pid = 0; pids >> pid;) ::kill(pid, signo_);
  }

  const std::string children_;
  const int signo_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> sweeping_{false};
  std::thread thread_;
};

// A signal that reaches the shell's process before it has dropped the agent's handlers must
// not run one there: the agent would count the Ctrl-C or SIGTERM that reached its child (the
// child is in the agent's process group until it starts its session) as one of its own, and
// the handler would run in a copy of a threaded process, where little is safe to call. SIGURG:
// ignored by default, so whatever reaches the started shell ends nothing.
TEST(Pty, ASignalAtTheShellsStartRunsNoHandlerOfTheCallerInTheChild) {
  static const int registered = ::pthread_atfork(nullptr, nullptr, &signal_child_from_fork_hook);
  ASSERT_EQ(registered, 0);
  const struct {
    const char* from;
    bool fork_hook;
  } cases[] = {{"a fork handler in the child", true}, {"another thread", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    HandlerRuns runs(SIGURG);
    ChildSignaller signaller(::gettid(), SIGURG);
    if (c.fork_hook) fork_hook_signal = SIGURG;
    for (int round = 0; round < 50; ++round) {
      auto pty = Pty::open({});
      ASSERT_TRUE(pty.has_value());
      if (!c.fork_hook) signaller.begin_round();
      auto child = pty->spawn(run({"/bin/true"}));
      signaller.end_round();
      ASSERT_TRUE(child.has_value()) << child.error().message();
      EXPECT_TRUE(child->wait().has_value());
    }
    fork_hook_signal = 0;
    // This process was never signalled: any run of the handler was a child's.
    EXPECT_EQ(runs.pids(), std::vector<pid_t>{}) << "this process: " << ::getpid();
  }
}

// Reads a field of /proc/<pid>/status ("SigIgn" → "0000000000001000").
std::string status_field(int pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":\t")) return line.substr(name.size() + 2);
  }
  return "";
}

// The kernel's form of sigaction: glibc's wrapper refuses its two internal signals, 32 and 33.
struct RawSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// The agent ignores SIGPIPE, and the thread that starts a shell may block signals: the shell
// starts with nothing blocked or ignored, and the thread keeps its mask.
TEST(Pty, ShellStartsWithDefaultSignalsAndTheCallerKeepsItsMask) {
  const int glibc_signals[] = {32, 33};
  RawSigaction ignore{}, old_glibc[2]{};
  ignore.handler = SIG_IGN;
  for (int i = 0; i < 2; ++i) {
    ::syscall(SYS_rt_sigaction, glibc_signals[i], &ignore, &old_glibc[i], sizeof ignore.mask);
  }
  struct sigaction ignore_pipe {}, old_pipe {};
  ignore_pipe.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore_pipe, &old_pipe);
  sigset_t blocked, old_mask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ::sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  auto pty = Pty::open({});
  ASSERT_TRUE(pty.has_value());
  auto child = pty->spawn(run({"sleep", "1000"}));
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, &after);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  for (int i = 0; i < 2; ++i) {
    ::syscall(SYS_rt_sigaction, glibc_signals[i], &old_glibc[i], nullptr, sizeof ignore.mask);
  }
  ASSERT_TRUE(child.has_value()) << child.error().message();

  // The spawn returns once the program runs: its state is the program's.
  EXPECT_EQ(status_field(child->pid(), "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(child->pid(), "SigIgn"), "0000000000000000");
  EXPECT_TRUE(::sigismember(&after, SIGUSR1) && ::sigismember(&after, SIGTERM));
  EXPECT_FALSE(::sigismember(&after, SIGINT));
}

}  // namespace
}  // namespace qel::agent::pty
