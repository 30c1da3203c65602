#include "app/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/process/proc_stat.h"
#include "rt/blocking.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/support/eventually.h"
#include "tests/support/proc_state.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using rt::operator||;

ProcessCommand sh(std::string script) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.stdin_mode = Stdio::Null;
  return c;
}

awaitable<std::string> read_all(asio::readable_pipe& pipe) {
  std::string out;
  auto [ec, n] = co_await asio::async_read(pipe, asio::dynamic_buffer(out),
                                           asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return out;
}

struct Ran {
  Result<ExitStatus> status;
  std::string out, err;
};

// How a test starts its child: at once, or at its gate, then opened as the agent does.
enum class Start { Now, Gated };
constexpr Start kStarts[] = {Start::Now, Start::Gated};

std::string start_name(Start start) { return start == Start::Now ? "at once" : "gated"; }

awaitable<Result<ChildProcess>> start_child(const ProcessCommand& c, Start start) {
  const auto ex = co_await asio::this_coro::executor;
  if (start == Start::Now) co_return spawn_process(ex, c);
  auto gated = spawn_gated_process(ex, c);
  if (!gated) co_return std::unexpected(gated.error());
  auto opened = gated->gate.open();
  auto ran = co_await gated->process.command_started();
  if (!ran || !opened) {
    (void)co_await gated->process.wait();
    co_return std::unexpected(ran ? opened.error() : ran.error());
  }
  co_return std::move(gated->process);
}

// Starts the command with both output streams piped, reads them to their end and waits.
awaitable<Ran> run(ProcessCommand c, Start start = Start::Now) {
  c.stdout_mode = Stdio::Piped;
  c.stderr_mode = Stdio::Piped;
  auto child = co_await start_child(c, start);
  if (!child) co_return Ran{std::unexpected(child.error()), "", ""};
  auto out = *child->take_stdout();
  auto err = *child->take_stderr();
  Ran r{fail("not waited"), "", ""};
  r.out = co_await read_all(out);
  r.err = co_await read_all(err);
  r.status = co_await child->wait();
  co_return r;
}

using test::proc_state;

TEST(ChildProcess, ExitCodesAndSignalDeaths) {
  rt::Runtime rt(2);
  const struct {
    const char* script;
    ExitStatus status;
    const char* text;
    std::int32_t report_code;
  } cases[] = {
      {"exit 0", ExitStatus::exited(0), "exit code: 0", 0},
      {"exit 3", ExitStatus::exited(3), "exit code: 3", 3},
      {"exit 255", ExitStatus::exited(255), "exit code: 255", 255},
      {"kill -KILL $$", ExitStatus::signaled(SIGKILL), "signal: 9", 137},
      {"kill -TERM $$", ExitStatus::signaled(SIGTERM), "signal: 15", 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = rt.block_on(run(sh(c.script)));
    ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
    EXPECT_EQ(*r.status, c.status);
    EXPECT_EQ(r.status->text(), c.text);
    EXPECT_EQ(r.status->report_code(), c.report_code);
    EXPECT_EQ(r.status->success(), c.report_code == 0);
  }
  // Codes this platform cannot produce still print as the status text reads elsewhere.
  EXPECT_EQ(ExitStatus::exited(static_cast<std::int32_t>(0xc0000005u)).text(),
            "exit code: 0xc0000005");
  EXPECT_EQ(ExitStatus::exited(-1).text(), "exit code: 0xffffffff");
  EXPECT_EQ(ExitStatus::exited(0x7fffffff).text(), "exit code: 2147483647");
}

TEST(ChildProcess, EachStreamModeReachesTheChild) {
  rt::Runtime rt(2);
  char own[256] = {};
  ASSERT_GT(::readlink("/proc/self/fd/0", own, sizeof own - 1), 0);
  const struct {
    Stdio mode;
    std::string prefix;  // of what the child's descriptor 0 and 1 point to
  } cases[] = {{Stdio::Null, "/dev/null"}, {Stdio::Piped, "pipe:["}, {Stdio::Inherit, own}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Standard error carries the report, so the other two can take any mode.
    // Not "readlink ... >&2" alone: the shell would run it in its own process, redirected.
    auto cmd = sh("x=$(readlink /proc/$$/fd/0); echo \"$x\" >&2");
    cmd.stdin_mode = c.mode;
    for (const auto start : kStarts) {
      SCOPED_TRACE(start_name(start));
      auto r = rt.block_on(run(cmd, start));
      ASSERT_TRUE(r.status.has_value());
      EXPECT_TRUE(r.err.starts_with(c.prefix)) << r.err;
    }

    cmd = sh("x=$(readlink /proc/$$/fd/1); echo \"$x\" >&2");
    auto body = [&]() -> awaitable<std::string> {
      cmd.stdout_mode = c.mode;
      cmd.stderr_mode = Stdio::Piped;
      auto child = spawn_process(co_await asio::this_coro::executor, cmd);
      EXPECT_TRUE(child.has_value());
      EXPECT_EQ(child->take_stdout().has_value(), c.mode == Stdio::Piped);
      EXPECT_FALSE(child->take_stdout().has_value());  // given out once
      auto err = *child->take_stderr();
      auto text = co_await read_all(err);
      (void)co_await child->wait();
      co_return text;
    };
    const std::string out_target = rt.block_on(body());
    if (c.mode != Stdio::Inherit) {
      EXPECT_TRUE(out_target.starts_with(c.prefix)) << out_target;
    }
  }

  // A piped standard input carries what the agent writes, until it closes its end.
  auto round_trip = [&]() -> awaitable<std::string> {
    auto cmd = sh("tr a-z A-Z");
    cmd.stdin_mode = Stdio::Piped;
    cmd.stdout_mode = Stdio::Piped;
    auto child = spawn_process(co_await asio::this_coro::executor, cmd);
    auto in = *child->take_stdin();
    auto out = *child->take_stdout();
    co_await asio::async_write(in, asio::buffer(std::string_view("hello\n")), asio::use_awaitable);
    in.close();
    auto text = co_await read_all(out);
    (void)co_await child->wait();
    co_return text;
  };
  EXPECT_EQ(rt.block_on(round_trip()), "HELLO\n");
}

TEST(ChildProcess, WorkingDirectoryAndEnvironment) {
  rt::Runtime rt(2);
  test::TempDir dir;
  ::setenv("QEL_TEST_REPLACED", "agent value", 1);
  ::setenv("QEL_TEST_INHERITED", "inherited", 1);
  auto cmd = sh("pwd -P; printf '%s|%s|%s\\n' \"$QEL_TEST_REPLACED\" \"$QEL_TEST_INHERITED\" "
                "\"$QEL_TEST_ADDED\"; env | grep -c '^QEL_TEST_REPLACED='");
  cmd.working_dir = dir.path();
  cmd.env = {{"QEL_TEST_REPLACED", "child value"}, {"QEL_TEST_ADDED", "a=b c"}};
  for (const auto start : kStarts) {
    SCOPED_TRACE(start_name(start));
    auto r = rt.block_on(run(cmd, start));
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() +
                         "\nchild value|inherited|a=b c\n1\n");
  }
  ::unsetenv("QEL_TEST_REPLACED");
  ::unsetenv("QEL_TEST_INHERITED");
}

TEST(ChildProcess, ProgramLookupAndStartFailures) {
  rt::Runtime rt(2);
  test::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "qel-test-tool") << "#!/bin/sh\necho \"tool $1 in $(pwd -P)\"\n";
  ::chmod((dir / "bin" / "qel-test-tool").c_str(), 0755);
  std::ofstream(dir / "plain") << "#!/bin/sh\necho no\n";  // not executable
  std::ofstream(dir / "garbage") << "neither a script nor a binary\n";
  ::chmod((dir / "garbage").c_str(), 0755);
  std::filesystem::create_directories(dir / "work");
  const auto work = std::filesystem::canonical(dir / "work");

  const struct {
    const char* name;
    std::string program;
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> working_dir;
    std::string outcome;  // the output, or the error text
  } cases[] = {
      {"found on the child's own PATH",
       "qel-test-tool",
       {{"PATH", "/nonexistent:" + (dir / "bin").string()}},
       work,
       "tool x in " + work.string() + "\n"},
      {"not on the agent's PATH", "qel-test-tool", {}, work, "No such file or directory (os error 2)"},
      {"a relative PATH entry counts from the working directory",
       "qel-test-tool",
       {{"PATH", "../bin"}},
       work,
       "tool x in " + work.string() + "\n"},
      {"missing", "qel-no-such-program", {}, {}, "No such file or directory (os error 2)"},
      {"a path is used as written", (dir / "bin" / "qel-test-tool").string(), {{"PATH", ""}}, {},
       "tool x in " + std::filesystem::current_path().string() + "\n"},
      {"relative to the working directory", "../bin/qel-test-tool", {}, work,
       "tool x in " + work.string() + "\n"},
      {"not executable", (dir / "plain").string(), {}, {}, "Permission denied (os error 13)"},
      {"not executable, by PATH", "plain", {{"PATH", dir.path().string()}}, {},
       "Permission denied (os error 13)"},
      {"a directory", (dir / "bin").string(), {}, {}, "Permission denied (os error 13)"},
      {"empty", "", {}, {}, "No such file or directory (os error 2)"},
      {"missing working directory", "/bin/true", {}, dir / "gone",
       "No such file or directory (os error 2)"},
      // Found and executable, but no program: only the exec itself can tell.
      {"not a program", (dir / "garbage").string(), {}, {}, "Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    for (const auto start : kStarts) {
      SCOPED_TRACE(std::string(c.name) + ", " + start_name(start));
      ProcessCommand cmd;
      cmd.program = c.program;
      cmd.args = {"x"};
      cmd.env = c.env;
      cmd.working_dir = c.working_dir;
      auto r = rt.block_on(run(cmd, start));
      if (r.status) {
        EXPECT_EQ(r.out, c.outcome);
      } else {
        EXPECT_EQ(r.status.error().message(), c.outcome);
      }
    }
  }
}

TEST(ChildProcess, RefusesWhatAChildCannotCarry) {
  rt::Runtime rt(2);
  test::TempDir dir;
  const auto marker = dir / "ran";
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> extra_args;
    std::string error;
  } cases[] = {
      {"name with =", {{"A=B", "v"}}, {}, "\"A=B\" cannot be an environment variable name"},
      {"empty name", {{"", "v"}}, {}, "\"\" cannot be an environment variable name"},
      {"name with NUL", {{"A\0B"s, "v"}}, {}, "\"A\\0B\" cannot be an environment variable name"},
      {"value with NUL", {{"A", "x\0y"s}}, {},
       "the value of environment variable A holds a NUL byte"},
      {"argument with NUL", {}, {"a\0b"s}, "an argument holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = sh("touch '" + marker.string() + "'");
    cmd.env = c.env;
    cmd.args.insert(cmd.args.end(), c.extra_args.begin(), c.extra_args.end());
    auto r = rt.block_on(run(cmd));
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  auto cmd = sh("true");
  cmd.program = "/bin/sh\0x"s;
  EXPECT_EQ(rt.block_on(run(cmd)).status.error().message(), "the program name holds a NUL byte");
}

// The agent ignores SIGPIPE and may block signals or leave descriptors open without
// close-on-exec; none of it reaches a child.
TEST(ChildProcess, StartsWithDefaultSignalsAndOnlyItsStreams) {
  rt::Runtime rt(2);
  struct sigaction ignore {}, old_pipe {}, old_usr2 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR2, &ignore, &old_usr2);
  const int leaked = ::fcntl(2, F_DUPFD, 200);  // no close-on-exec
  ASSERT_GE(leaked, 200);

  const struct {
    Start start;
    const char* ignored;
  } cases[] = {
      // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; no program
      // can use them (SIGRTMIN is 34), and a glibc program installs its own handlers for them.
      {Start::Now, "SigIgn:\t0000000180000000"},
      {Start::Gated, "SigIgn:\t0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(start_name(c.start));
    auto body = [&]() -> awaitable<Ran> {
      // Blocked on the thread that spawns.
      sigset_t block, old;
      ::sigemptyset(&block);
      ::sigaddset(&block, SIGUSR1);
      ::pthread_sigmask(SIG_BLOCK, &block, &old);
      // The shell reads its own status with builtins: a command it forks would read it while
      // the shell blocks every signal around the fork.
      auto cmd = sh(
          "while IFS= read -r l; do case $l in Sig[BI]*) echo \"$l\";; esac; done"
          " < /proc/$$/status; exec ls /proc/self/fd");
      cmd.stdout_mode = Stdio::Piped;
      const auto ex = co_await asio::this_coro::executor;
      Result<ChildProcess> child = fail("not started");
      if (c.start == Start::Now) {
        child = spawn_process(ex, cmd);
      } else if (auto gated = spawn_gated_process(ex, cmd)) {
        EXPECT_TRUE(gated->gate.open().has_value());
        child = std::move(gated->process);
      }
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      auto out = *child->take_stdout();
      Ran r{fail("not waited"), "", ""};
      r.out = co_await read_all(out);
      r.status = co_await child->wait();
      co_return r;
    };
    auto r = rt.block_on(body());
    ASSERT_TRUE(r.status.has_value());
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "SigBlk:\t0000000000000000");
    std::getline(lines, line);
    EXPECT_EQ(line, c.ignored);
    std::set<std::string> fds;
    while (std::getline(lines, line)) fds.insert(line);
    // 0 to 2, and the directory ls reads.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
  }
  ::close(leaked);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
}

TEST(ChildProcess, ATimerRacesTheWaitThenKillAndReap) {
  rt::Runtime rt(2);
  auto body = []() -> awaitable<void> {
    auto child = spawn_process(co_await asio::this_coro::executor, sh("exec sleep 30"));
    EXPECT_TRUE(child.has_value());
    auto raced = co_await (child->wait() || rt::sleep_for(50ms));
    EXPECT_EQ(raced.index(), 1u);
    // The lost wait left the child running and the handle usable.
    auto now = child->try_wait();
    EXPECT_TRUE(now.has_value() && !now->has_value());
    kill_child(*child);
    auto status = co_await child->wait();
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(*status, ExitStatus::signaled(SIGKILL));
    EXPECT_EQ(proc_state(child->pid()), 0);  // reaped
    auto again = child->try_wait();
    EXPECT_TRUE(again.has_value() && *again == ExitStatus::signaled(SIGKILL));
  };
  rt.block_on(body());
}

TEST(ChildProcess, KillAfterTheEndChangesNothing) {
  rt::Runtime rt(2);
  auto body = []() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Ended and reaped.
    auto reaped = spawn_process(ex, sh("exit 4"));
    EXPECT_EQ(*co_await reaped->wait(), ExitStatus::exited(4));
    EXPECT_TRUE(reaped->kill().has_value());
    EXPECT_EQ(**reaped->try_wait(), ExitStatus::exited(4));

    // Ended but not reaped yet: the kill reaches a zombie and changes nothing.
    auto zombie = spawn_process(ex, sh("exit 5"));
    const int pid = zombie->pid();
    auto is_zombie = [pid] { return proc_state(pid) == 'Z'; };
    const bool ended = co_await rt::testing::eventually(is_zombie);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(zombie->kill().has_value());
    EXPECT_EQ(*co_await zombie->wait(), ExitStatus::exited(5));
  };
  rt.block_on(body());
}

TEST(ChildProcess, ADroppedHandleLeavesTheChildRunningAndReapsIt) {
  rt::Runtime rt(2);
  test::TempDir dir;
  const auto go = dir / "go";
  const auto done = dir / "done";
  int pid = 0;
  auto body = [&]() -> awaitable<void> {
    auto child = spawn_process(co_await asio::this_coro::executor,
                               sh("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; "
                                  "touch '" + done.string() + "'"));
    pid = child->pid();
  };
  rt.block_on(body());  // the handle is gone
  EXPECT_NE(proc_state(pid), 0);
  std::ofstream(go).put('x');
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return std::filesystem::exists(done); }));
  // Gone from /proc: reaped, not left a zombie.
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return proc_state(pid) == 0; }));

  // Several at once, one after the other, and one already ended when dropped.
  std::vector<int> pids;
  auto many = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) pids.push_back(spawn_process(ex, sh("sleep 0.05"))->pid());
    auto ended = spawn_process(ex, sh("exit 0"));
    pids.push_back(ended->pid());
    const int last = ended->pid();
    auto is_zombie = [last] { return proc_state(last) == 'Z'; };
    (void)co_await rt::testing::eventually(is_zombie);
  };
  rt.block_on(many());
  for (int p : pids) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(rt::testing::eventually_blocking([&] { return proc_state(p) == 0; }));
  }
}

// A pipe end leaked into a long-running child spawned at the same moment would keep a short
// child's output open until the long one ends.
TEST(ChildProcess, SpawnsOnTwoThreadsLeakNoPipeIntoEachOther) {
  rt::Runtime rt(4);
  constexpr int kEach = 20;
  auto long_ones = [&]() -> awaitable<std::vector<ChildProcess>> {
    std::vector<ChildProcess> kept;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kEach; ++i) {
      auto cmd = sh("exec sleep 60");
      cmd.stdin_mode = Stdio::Piped;
      cmd.stdout_mode = Stdio::Piped;
      auto child = spawn_process(ex, cmd);
      kept.push_back(std::move(*child));
      co_await rt::sleep_for(0ms);
    }
    co_return kept;
  };
  auto short_ones = [&]() -> awaitable<int> {
    int ended = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kEach; ++i) {
      auto cmd = sh("echo hi");
      cmd.stdout_mode = Stdio::Piped;
      auto child = spawn_process(ex, cmd);
      auto out = *child->take_stdout();
      // End of stream arrives when every write end is closed, in every process.
      auto text = co_await rt::timeout(10s, read_all(out));
      if (text && *text == "hi\n") ++ended;
      (void)co_await child->wait();
    }
    co_return ended;
  };
  auto long_task = rt::spawn(rt.executor(), long_ones());
  auto short_task = rt::spawn(rt.executor(), short_ones());
  auto ended = rt.block_on(short_task.join());
  auto kept = rt.block_on(long_task.join());
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*ended, kEach);
  auto reap = [&]() -> awaitable<void> {
    for (auto& child : *kept) {
      auto running = child.try_wait();
      EXPECT_TRUE(running.has_value() && !running->has_value());
      (void)child.kill();
      (void)co_await child.wait();
    }
  };
  rt.block_on(reap());
}

TEST(ChildProcess, WritingToAGoneChildsInputFailsWithBrokenPipe) {
  rt::Runtime rt(2);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  auto body = []() -> awaitable<boost::system::error_code> {
    auto cmd = sh("exit 0");
    cmd.stdin_mode = Stdio::Piped;
    auto child = spawn_process(co_await asio::this_coro::executor, cmd);
    auto in = *child->take_stdin();
    (void)co_await child->wait();
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(std::string_view("line\n")),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  };
  const auto ec = rt.block_on(body());
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(ec, asio::error::broken_pipe);
}

TEST(ChildProcess, SignalToTheProcessGroup) {
  rt::Runtime rt(2);
  auto body = []() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The shell starts a grandchild in its group and reports both group ids.
    auto cmd = sh("sleep 30 & echo $!; ps -o pgid= -p $$ -p $!; wait");
    cmd.new_process_group = true;
    cmd.stdout_mode = Stdio::Piped;
    auto child = spawn_process(ex, cmd);
    auto out = *child->take_stdout();
    // Three lines: the grandchild's pid, then the two group ids.
    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < 3) {
      char chunk[256];
      auto [ec, n] = co_await out.async_read_some(asio::buffer(chunk),
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      text.append(chunk, n);
    }
    std::istringstream lines(text);
    int grandchild = 0, group1 = 0, group2 = 0;
    lines >> grandchild >> group1 >> group2;
    EXPECT_EQ(group1, child->pid());
    EXPECT_EQ(group2, child->pid());

    EXPECT_TRUE(child->signal_group(SIGKILL).has_value());
    EXPECT_EQ(*co_await child->wait(), ExitStatus::signaled(SIGKILL));
    // The grandchild was killed too (gone, or a zombie of whoever adopted it).
    auto grandchild_ended = [grandchild] {
      const char s = proc_state(grandchild);
      return s == 0 || s == 'Z';
    };
    const bool gone = co_await rt::testing::eventually(grandchild_ended);
    EXPECT_TRUE(gone);
    // Once the leader is reaped, its group id may name another group.
    EXPECT_EQ(child->signal_group(SIGKILL).error().message(), "the child has already been reaped");

    auto plain = spawn_process(ex, sh("exit 0"));
    EXPECT_EQ(plain->signal_group(SIGKILL).error().message(),
              "the child does not lead a process group");
    (void)co_await plain->wait();
  };
  rt.block_on(body());
}

// A gated child exists (its pid, its group) before it runs its command: it runs it once the
// gate opens, never when the gate goes unopened (as when the agent dies first), and its group
// takes a signal at once. A child held before its command (stopped at its gate) never reports
// that it ran it.
TEST(ChildProcess, AGatedChildRunsItsCommandOnlyOnceItsGateOpens) {
  rt::Runtime rt(2);
  test::TempDir dir;
  const auto marker = dir / "ran";
  enum class Then { Open, Drop, KillGroup, StopThenOpen };
  const struct {
    const char* name;
    Then then;
    ExitStatus status;
  } cases[] = {
      {"opened", Then::Open, ExitStatus::exited(0)},
      {"dropped unopened", Then::Drop, ExitStatus::exited(127)},
      {"group killed at once", Then::KillGroup, ExitStatus::signaled(SIGKILL)},
      {"stopped, then opened", Then::StopThenOpen, ExitStatus::signaled(SIGKILL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(marker);
    auto body = [&]() -> awaitable<Result<ExitStatus>> {
      auto cmd = sh("touch '" + marker.string() + "'");
      cmd.new_process_group = true;
      auto gated = spawn_gated_process(co_await asio::this_coro::executor, cmd);
      EXPECT_TRUE(gated.has_value());
      // Not the shell yet: the command has not started.
      std::ifstream in("/proc/" + std::to_string(gated->process.pid()) + "/cmdline");
      const std::string cmdline(std::istreambuf_iterator<char>(in), {});
      EXPECT_EQ(cmdline.find("touch"), std::string::npos) << cmdline;
      if (c.then == Then::Open) {
        EXPECT_TRUE(gated->gate.open().has_value());
        auto ran = co_await gated->process.command_started();
        EXPECT_TRUE(ran.has_value());
      } else if (c.then == Then::StopThenOpen) {
        EXPECT_TRUE(gated->process.signal(SIGSTOP).has_value());
        EXPECT_TRUE(gated->gate.open().has_value());
        auto held = co_await (gated->process.command_started() || rt::sleep_for(rt::testing::kQuiet));
        EXPECT_EQ(held.index(), 1u) << "a stopped child ran its command";
        EXPECT_TRUE(gated->process.kill().has_value());
      } else {
        if (c.then == Then::KillGroup) {
          EXPECT_TRUE(gated->process.signal_group(SIGKILL).has_value());
        }
        ChildGate dropped = std::move(gated->gate);
      }
      auto status = co_await gated->process.wait();
      co_return status;
    };
    auto status = rt.block_on(body());
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(std::filesystem::exists(marker), c.then == Then::Open);
  }
}

// A child started in a group of its own leads a session of its own too, gated or not: it has no
// controlling terminal, and it cannot move itself into another group (the agent's, say), so a
// signal to its group always reaches it.
TEST(ChildProcess, AGroupLeaderLeadsItsSessionAndCannotLeaveIt) {
  rt::Runtime rt(2);
  for (const Start start : kStarts) {
    SCOPED_TRACE(start_name(start));
    // The test process's group stands for the agent's.
    ProcessCommand cmd;
    cmd.program = "python3";
    cmd.args = {"-c", "import os, time\ntry:\n  os.setpgid(0, " + std::to_string(::getpgrp()) +
                          ")\n  print('moved', flush=True)\nexcept OSError as e:\n"
                          "  print(type(e).__name__, flush=True)\ntime.sleep(30)\n"};
    cmd.stdin_mode = Stdio::Null;
    cmd.new_process_group = true;
    cmd.stdout_mode = Stdio::Piped;
    auto body = [&]() -> awaitable<std::string> {
      auto child = co_await start_child(cmd, start);
      EXPECT_TRUE(child.has_value());
      if (!child) co_return "";
      const auto stat = read_proc_stat(child->pid());
      EXPECT_TRUE(stat.has_value());
      if (stat) {
        EXPECT_EQ(stat->session, child->pid());
        EXPECT_EQ(stat->group, child->pid());
      }
      auto out = *child->take_stdout();
      std::string text;
      while (text.find('\n') == std::string::npos) {
        char chunk[256];
        auto [ec, n] = co_await out.async_read_some(asio::buffer(chunk),
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        text.append(chunk, n);
      }
      EXPECT_TRUE(child->signal_group(SIGKILL).has_value());
      auto status = co_await child->wait();
      EXPECT_EQ(status.value_or(ExitStatus::exited(0)), ExitStatus::signaled(SIGKILL));
      co_return text;
    };
    const auto said = rt.block_on(body());
    EXPECT_EQ(said, "PermissionError\n");
  }
}

// An ended child can be looked at without being reaped: its group's id stays its own, so the
// group can still be signalled, and the reap that follows gives the same status.
TEST(ChildProcess, WaitEndedLeavesTheChildUnreaped) {
  rt::Runtime rt(2);
  auto body = []() -> awaitable<void> {
    auto cmd = sh("exit 3");
    cmd.new_process_group = true;
    auto child = spawn_process(co_await asio::this_coro::executor, cmd);
    EXPECT_TRUE(child.has_value());
    auto ended = co_await child->wait_ended();
    EXPECT_EQ(ended.value_or(ExitStatus::exited(0)), ExitStatus::exited(3));
    EXPECT_EQ(proc_state(child->pid()), 'Z');
    EXPECT_TRUE(child->signal_group(SIGTERM).has_value());
    auto reaped = co_await child->wait();
    EXPECT_EQ(reaped.value_or(ExitStatus::exited(0)), ExitStatus::exited(3));
    EXPECT_EQ(proc_state(child->pid()), 0);
  };
  rt.block_on(body());
}

// A stop takes the whole group: once asked, the child is not reaped before its group got
// SIGKILL, whichever way it is reaped, so a member that ignores SIGTERM goes with a leader that
// ended at it. Not asked, what the leader leaves in its group runs on.
TEST(ChildProcess, AGroupKilledOnExitGoesBeforeItsLeaderIsReaped) {
  rt::Runtime rt(2);
  enum class Reap { Wait, TryWait, DroppedHandle };
  const struct {
    const char* name;
    Reap reap;
    bool asked;
  } cases[] = {
      {"wait", Reap::Wait, true},
      {"try_wait", Reap::TryWait, true},
      {"the reaper of a dropped handle", Reap::DroppedHandle, true},
      {"not asked", Reap::Wait, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int leader = 0;
    int member = 0;
    auto body = [&]() -> awaitable<void> {
      auto cmd = sh("(trap '' TERM; exec sleep 30) & echo $!; exec sleep 30");
      cmd.new_process_group = true;
      cmd.stdout_mode = Stdio::Piped;
      auto child = spawn_process(co_await asio::this_coro::executor, cmd);
      EXPECT_TRUE(child.has_value());
      leader = child->pid();
      auto out = *child->take_stdout();
      std::string line;
      while (!line.ends_with('\n')) {
        char chunk[64];
        auto [ec, n] = co_await out.async_read_some(asio::buffer(chunk),
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        line.append(chunk, n);
      }
      member = std::atoi(line.c_str());
      if (c.asked) child->kill_group_on_exit();
      if (c.reap == Reap::DroppedHandle) {
        ChildProcess dropped = std::move(*child);
      }
      ::kill(leader, SIGTERM);  // the leader alone, as a stop's SIGTERM that the member ignores
      if (c.reap == Reap::Wait) {
        auto status = co_await child->wait();
        EXPECT_EQ(status.value_or(ExitStatus::exited(0)), ExitStatus::signaled(SIGTERM));
      } else if (c.reap == Reap::TryWait) {
        auto reaped = [&child] {
          auto now = child->try_wait();
          return now && now->has_value();
        };
        EXPECT_TRUE(co_await rt::testing::eventually(reaped));
      }
    };
    rt.block_on(body());
    ASSERT_GT(member, 0);
    EXPECT_TRUE(rt::testing::eventually_blocking([&] { return proc_state(leader) == 0; }));
    if (c.asked) {
      EXPECT_TRUE(rt::testing::eventually_blocking([&] { return test::process_ended(member); }));
    } else {
      EXPECT_FALSE(test::process_ended(member));
      ::kill(member, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace qel::app
