#include "agent/pty/pty.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace qel::agent::pty
