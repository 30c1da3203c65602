/*
 * Runs the terminal functions against real shells without a channel around them. The first tests
 * check plain rules for size, working directory and exit report; the rest open sessions in a
 * TerminalMap, send input and control operations, and judge the frames that come out. Shell output
 * and exits travel through one bounded queue, which the test thread reads by next(), directly or
 * by way of frames_. A session must be opened before input reaches it, and it stays in the map
 * after its shell exits until it is closed. Two derived fixtures shrink the queue to show which
 * frames wait for room and which are dropped.
 */
#include "agent/channel/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "agent/plugins/plugin_hub.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/agent/pty/session_probe.h"
#include "tests/agent/pty/terminal_frames.h"
#include "tests/support/eventually.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;

// Skipping the startup files keeps bash's default prompt, which ends in "# " for root; the tests
// wait for that text to know that the shell is ready.
const std::vector<std::string> kBash = {"bash", "--norc", "--noprofile", "-i"};

// A view of the caller's memory with no copy: the text must live as long as the span is used.
std::span<const std::byte> bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// A channel's view of terminals: a real outbound queue read on the test thread, the exit
// forwarders on a real runtime.
class TerminalFixture : public ::testing::Test {
 protected:
  // The capacity counts frames. The default leaves ample room; the derived fixtures pass 4 and 1
  // to make senders wait.
  explicit TerminalFixture(std::size_t capacity = 512)
      : queue_(rt::queue_channel<v1::ClientFrame>(capacity)), out_(queue_.first) {}

  ~TerminalFixture() override {
    // As the channel does at its end: nobody drains the queue any more.
    queue_.second.close();
    // Must stay in the destructor's body: members are destroyed after it, so the sessions end
    // while the runtime and the queue they use still exist. Closing the queue first releases an
    // output thread that is waiting for room.
    close_all_terminals(terminals_);
  }

  // The next frame; nullopt when none comes within a generous bound (a failure, not a timing).
  std::optional<v1::ClientFrame> next() {
    // Two layers can be empty: the outer one when the 20 seconds run out, the inner one when the
    // receiver has no frame to give. Both become nullopt.
    auto got = runtime_.block_on(rt::timeout(20s, queue_.second.recv()));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }

  // `from` is an offset into the output collected for the session, so a caller can look for a text
  // that also occurs earlier, such as a prompt.
  std::string output_until(const std::string& id, const std::string& text,
                           std::size_t from = 0) {
    return frames_.output_until(id, text, from);
  }
  std::optional<v1::TermExit> exit_of(const std::string& id) { return frames_.exit_of(id); }
  int shell_pid(const std::string& id) { return frames_.shell_pid(id); }

  // For shells that start: the first frame that is not output must be the TermOpened. Frames read
  // here bypass frames_, so output skipped on the way, of whichever session, is not collected.
  void open(const std::string& id, std::uint32_t cols = 80, std::uint32_t rows = 24) {
    open_terminal(terminals_, out_, id, cols, rows);
    // With a reused id, the old shell's text would otherwise satisfy the next output_until or
    // shell_pid at once.
    frames_.output(id).clear();
    // Output of a session closed by this open may still be queued ahead.
    std::optional<v1::ClientFrame> f;
    do {
      f = next();
      ASSERT_TRUE(f.has_value());
    } while (f->has_term_output());
    ASSERT_TRUE(f->has_term_opened()) << f->DebugString();
    EXPECT_EQ(f->term_opened().session_id(), id);
    EXPECT_TRUE(f->term_opened().ok());
    EXPECT_EQ(f->term_opened().data(), "");
  }

  // The declaration order matters: out_ is built from queue_, terminals_ takes the runtime's
  // executor, and the callbacks of frames_ use all of them. Destruction runs the other way, with
  // the runtime last.
  rt::Runtime runtime_{2};
  std::pair<rt::QueueSender<v1::ClientFrame>, rt::QueueReceiver<v1::ClientFrame>> queue_;
  OutboundSender out_;
  TerminalMap terminals_{.executor = runtime_.executor(), .shell = kBash};
  // frames_ pulls frames through the first callback and types lines into a session through the
  // second, so its helpers need no knowledge of the queue or the map.
  test::TerminalFrames frames_{[this] { return next(); },
                               [this](const std::string& id, std::string_view line) {
                                 write_terminal_input(terminals_, out_, id, bytes(line));
                               }};
};

// A dimension above 65535 is replaced, columns by 80 and rows by 24, while the other one is kept:
// 70000x30 gives 80x30. Cutting 70000 down to 16 bits would give 4464 instead. Zero is in range
// and passes through unchanged.
TEST(TerminalRules, SizeFallsBackPerDimension) {
  const struct {
    std::uint32_t cols, rows;
    std::uint16_t want_cols, want_rows;
  } cases[] = {{70000, 30, 80, 30}, {100, 65536, 100, 24}, {65535, 0, 65535, 0}, {0, 70000, 0, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
    auto size = terminal_size(c.cols, c.rows);
    EXPECT_EQ(size.cols, c.want_cols);
    EXPECT_EQ(size.rows, c.want_rows);
  }
}

// USERPROFILE wins when set. Otherwise HOMEDRIVE and HOMEPATH are joined as plain text, "C:" and
// "\Users\x" giving "C:\Users\x"; one of the two alone gives no directory.
TEST(TerminalRules, WorkingDirectory) {
  using Env = std::map<std::string, std::string, std::less<>>;
  const struct {
    Env env;
    std::optional<std::string> want;
  } cases[] = {
      {{{"USERPROFILE", "/home/p"}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\x"}}, "/home/p"},
      {{{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\x"}}, "C:\\Users\\x"},
      {{{"HOMEDRIVE", "C:"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.value_or("none"));
    // The variables come from a lookup function, so the cases never touch the process's
    // environment. The map's std::less<> lets find() take the string_view as it is.
    auto dir = terminal_working_dir([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(dir ? std::optional(dir->string()) : std::nullopt, c.want);
  }
}

// A code is passed on only if it fits a signed 32-bit integer: 0x7fffffff survives, 0x80000000
// becomes -1. A status without a code gives -1 with its message; a failed wait gives -1 with an
// empty message, so the error's text is not reported.
TEST(TerminalRules, ExitReport) {
  const struct {
    Result<pty::ExitStatus> status;
    std::int32_t code;
    std::string message;
  } cases[] = {
      {pty::ExitStatus{0, ""}, 0, ""},
      {pty::ExitStatus{5, ""}, 5, ""},
      {pty::ExitStatus{0x7fffffffu, ""}, 0x7fffffff, ""},
      {pty::ExitStatus{0x80000000u, ""}, -1, ""},
      {pty::ExitStatus{std::nullopt, "Killed"}, -1, "Killed"},
      {fail("wait: No child processes"), -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = exit_report(c.status);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(TerminalFixture, TypeResizeInterruptAndExit) {
  // 70000 columns is out of range and falls back to 80, so stty, which prints rows first, must say
  // "30 80".
  open("s1", 70000, 30);
  const int pid = shell_pid("s1");
  // The terminal echoes what is typed, so the command carries a sum instead of its result:
  // "sum-42" can appear only once the shell has run the line. The other tests use the same trick.
  write_terminal_input(terminals_, out_, "s1", bytes("stty size; echo \"sum-$((6 * 7))\"\n"));
  EXPECT_NE(output_until("s1", "sum-42").find("30 80"), std::string::npos);

  // The arguments are columns, then rows; stty prints them the other way round, as "50 132".
  handle_term_ctrl(terminals_, out_, "s1", "resize", 132, 50, "");
  write_terminal_input(terminals_, out_, "s1", bytes("stty size\n"));
  output_until("s1", "50 132");

  // An interrupt during the sleep makes bash abandon the whole line, so "slept-2" must not show up
  // later.
  write_terminal_input(terminals_, out_, "s1", bytes("sleep 1000; echo \"slept-$((1 + 1))\"\n"));
  // The interrupt must reach the sleep, not the shell still reading the line.
  ASSERT_TRUE(test::wait_foreground(pid, "sleep"));
  handle_term_ctrl(terminals_, out_, "s1", "signal", 0, 0, "SIGINT");
  // Input typed before the shell is back at its prompt may lose its first character.
  const auto interrupted_at = output_until("s1", "^C").find("^C");
  // Earlier prompts are already in the collected output; starting at the "^C" finds the one
  // printed after the interrupt.
  output_until("s1", "# ", interrupted_at);
  write_terminal_input(terminals_, out_, "s1", bytes("echo \"after-$((2 + 2))\"\n"));
  const std::string out = output_until("s1", "after-4");
  EXPECT_EQ(out.find("slept-2"), std::string::npos);
  // Waits for the prompt that follows the echo, so that "exit 5" is typed to a shell that is ready
  // for it.
  output_until("s1", "# ", out.find("after-4"));

  write_terminal_input(terminals_, out_, "s1", bytes("exit 5\n"));
  auto exit = exit_of("s1");
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code(), 5);
  EXPECT_EQ(exit->message(), "");
  // The session stays until it is closed.
  EXPECT_TRUE(terminals_.sessions.contains("s1"));
  // Closing also works on a session whose shell has already exited, and it is what takes the entry
  // out of the map.
  handle_term_ctrl(terminals_, out_, "s1", "close", 0, 0, "");
  EXPECT_TRUE(terminals_.sessions.empty());
}

// Interactive bash ignores SIGTERM, so passing the named signal on would leave the shell running.
// "Killed" is the system's text for SIGKILL, which shows that this signal is used for SIGTERM and
// for an empty name alike.
TEST_F(TerminalFixture, SignalOtherThanInterruptKillsTheShell) {
  for (std::string signal : {"SIGTERM", ""}) {
    SCOPED_TRACE(signal);
    const std::string id = "k" + signal;
    open(id);
    const int pid = shell_pid(id);
    handle_term_ctrl(terminals_, out_, id, "signal", 0, 0, signal);
    auto exit = exit_of(id);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code(), -1);
    EXPECT_EQ(exit->message(), "Killed");
    // The shell's death alone does not remove the session, just as with a normal exit.
    EXPECT_TRUE(terminals_.sessions.contains(id));
    EXPECT_TRUE(test::wait_session_gone(pid));
  }
}

TEST_F(TerminalFixture, CloseWithBackgroundJobLeavesNothingAndSendsNoExit) {
  open("bg");
  const int pid = shell_pid("bg");
  write_terminal_input(terminals_, out_, "bg", bytes("sleep 1000 & sleep 1001 & echo \"bg-$((3 + 3))\"\n"));
  output_until("bg", "bg-6");
  // The shell and its two sleeps make three processes. Without this check, the wait for an empty
  // session further down could pass with no background job ever started.
  ASSERT_GE(pty::session_processes(pid).size(), 3u);

  handle_term_ctrl(terminals_, out_, "bg", "close", 0, 0, "");
  // The entry must be gone as soon as the call returns; the processes may take a little longer and
  // are waited for.
  EXPECT_TRUE(terminals_.sessions.empty());
  EXPECT_TRUE(test::wait_session_gone(pid));
  // try_recv does not wait, so this looks at what is queued by the time the processes have gone.
  while (auto f = queue_.second.try_recv())
    EXPECT_FALSE(f->has_term_exit()) << "TermExit after close";
}

TEST_F(TerminalFixture, ReopenUnknownIdsAndUnknownOps) {
  open("same");
  const int first = shell_pid("same");
  // Opening an id that is in use ends the old shell and starts a new one under the same key, so
  // the map still holds one entry.
  open("same");
  EXPECT_TRUE(test::wait_session_gone(first));
  EXPECT_NE(shell_pid("same"), first);
  EXPECT_EQ(terminals_.sessions.size(), 1u);

  // Input and control for an id that is not in the map are ignored without a frame.
  write_terminal_input(terminals_, out_, "nobody", bytes("echo x\n"));
  handle_term_ctrl(terminals_, out_, "nobody", "resize", 10, 10, "");
  handle_term_ctrl(terminals_, out_, "nobody", "signal", 0, 0, "SIGTERM");
  handle_term_ctrl(terminals_, out_, "nobody", "close", 0, 0, "");
  // Operation names are case-sensitive: "Close" is unknown and leaves the session open.
  handle_term_ctrl(terminals_, out_, "same", "Close", 0, 0, "");
  // The only frame the calls above produce is the unknown op's error; the session goes on.
  for (;;) {
    // Only output is skipped, so a frame caused by one of the calls for "nobody" would arrive
    // ahead of the expected error and fail the test.
    auto f = next();
    ASSERT_TRUE(f.has_value());
    if (f->has_term_output()) continue;
    ASSERT_TRUE(f->has_term_error()) << f->DebugString();
    EXPECT_EQ(f->term_error().session_id(), "same");
    EXPECT_EQ(f->term_error().message(), "unknown ctrl op: Close");
    break;
  }
  EXPECT_TRUE(terminals_.sessions.contains("same"));
}

TEST_F(TerminalFixture, InputArrivesInOrderOneByteAtATime) {
  open("o");
  // One call for each character: if two writes changed places, the command would be garbled and
  // "order-42" would not appear. The span points at the loop variable, which lives for one
  // iteration.
  for (const char ch : std::string_view("echo \"order-$((40 + 2))\"\n")) {
    write_terminal_input(terminals_, out_, "o", bytes(std::string_view(&ch, 1)));
  }
  output_until("o", "order-42");
}

// Input the program never takes: the writes give up at the map's limit on the blocking pool,
// then the session reports the failure and closes, without an exit report.
TEST_F(TerminalFixture, InputThatIsNeverTakenFailsAndClosesTheSession) {
  // The limit and the shell are set before the open, so that the session starts with them; 200 ms
  // keeps the wait for the failure short.
  terminals_.input_limit = 200ms;
  // `read` takes one line first, which shows that input works. `exec` then keeps the printed pid
  // for the sleep, which never reads the terminal.
  terminals_.shell = {"/bin/sh", "-c", "read go; echo \"pid-$$-\"; exec sleep 1000"};
  open("stuck");
  write_terminal_input(terminals_, out_, "stuck", bytes("go\n"));
  // The terminal turns the newline into "\r\n". The echoed "go" does not end in "-", so only the
  // pid line matches.
  const std::string pid_line = output_until("stuck", "-\r\n");
  // The 4 skips "pid-"; stoi stops at the dash after the digits.
  const int pid = std::stoi(pid_line.substr(pid_line.find("pid-") + 4));
  std::string chunk;
  // 64 lines of 1024 bytes make 64 KiB, and 16 writes make 1 MiB, far more than the terminal
  // buffers. The newlines matter: a Linux terminal in line mode discards the excess of an overlong
  // line instead of making the writer wait.
  for (int i = 0; i < 64; ++i) chunk += std::string(1023, 'x') + "\n";
  for (int i = 0; i < 16; ++i) write_terminal_input(terminals_, out_, "stuck", bytes(chunk));

  for (;;) {
    auto f = next();
    ASSERT_TRUE(f.has_value()) << "no TermError";
    EXPECT_FALSE(f->has_term_exit());
    if (!f->has_term_error()) continue;
    EXPECT_EQ(f->term_error().session_id(), "stuck");
    EXPECT_EQ(f->term_error().message(), "PTY write failed");
    break;
  }
  EXPECT_TRUE(test::wait_session_gone(pid));
  // Several writes were pending, yet the failure may be reported only once.
  while (auto f = queue_.second.try_recv()) {
    EXPECT_FALSE(f->has_term_exit() || f->has_term_error()) << f->DebugString();
  }
  // The closed session is gone for the operations that follow.
  write_terminal_input(terminals_, out_, "stuck", bytes("x"));
  EXPECT_FALSE(terminals_.sessions.contains("stuck"));
}

TEST_F(TerminalFixture, OpenFailureIsReportedAndNothingInserted) {
  terminals_.shell = {"/nonexistent/shell"};
  open_terminal(terminals_, out_, "bad", 80, 24);
  // The error has to be the first frame, so no TermOpened may come before it.
  auto f = next();
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->has_term_error()) << f->DebugString();
  EXPECT_EQ(f->term_error().session_id(), "bad");
  EXPECT_NE(f->term_error().message().find("spawn /nonexistent/shell"), std::string::npos)
      << f->term_error().message();
  EXPECT_TRUE(terminals_.sessions.empty());
}

// Linux keeps 15 characters of a thread's name. "pty-reader-" takes 11 and leaves 4 of the id;
// "pty-wait-" takes 9 and leaves 6.
TEST_F(TerminalFixture, ThreadsAreNamedWithinTheSystemLimit) {
  open("abcdefghij");
  std::set<std::string> names;
  // Each entry is one thread of this process, with its name in "comm". The session is still open,
  // so both of its threads should be there.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.insert(name);
  }
  EXPECT_TRUE(names.contains("pty-reader-abcd")) << testing::PrintToString(names);
  EXPECT_TRUE(names.contains("pty-wait-abcdef")) << testing::PrintToString(names);
}

TEST_F(TerminalFixture, ChannelEndClosesEveryTerminal) {
  open("a");
  open("b");
  const int a = shell_pid("a");
  const int b = shell_pid("b");
  // The fixture's destructor calls this again on the empty map, so a second call must do no harm.
  close_all_terminals(terminals_);
  EXPECT_TRUE(terminals_.sessions.empty());
  EXPECT_TRUE(test::wait_session_gone(a));
  EXPECT_TRUE(test::wait_session_gone(b));
}

// A queue of four frames and a reader that drains only once the output thread is waiting.
class SmallQueueTerminal : public TerminalFixture {
 protected:
  SmallQueueTerminal() : TerminalFixture(4) {}

  // A waiting sender means that the queue is full and the output thread is held up, which is the
  // state the tests below start from.
  bool wait_blocked_sender() {
    return rt::testing::eventually_blocking([&] { return out_.waiting_senders() > 0; });
  }
};

TEST_F(SmallQueueTerminal, FloodWaitsForRoomWithoutLosingBytes) {
  terminals_.shell = {"/bin/sh", "-c", "yes abcdefghi | head -n 30000; exit 0"};
  // TermOpened may be dropped here: the output can fill the queue first.
  open_terminal(terminals_, out_, "flood", 80, 24);
  // Reading starts only after the queue has filled, so the flood has really had to wait.
  ASSERT_TRUE(wait_blocked_sender());

  std::string data;
  std::size_t frames = 0;
  std::optional<v1::TermExit> exit;
  std::string expected;
  // Ten bytes a line become eleven because the terminal writes "\r\n": 30000 lines give 330000
  // bytes, at least 81 frames of up to 4096 bytes through a queue of four.
  for (int i = 0; i < 30000; ++i) expected += "abcdefghi\r\n";
  // Both conditions are needed: the exit may arrive before the last output, or after it.
  while (data.size() < expected.size() || !exit) {
    auto f = next();
    ASSERT_TRUE(f.has_value()) << data.size() << " bytes so far";
    if (f->has_term_output()) {
      EXPECT_LE(f->term_output().data().size(), 4096u);
      data += f->term_output().data();
      ++frames;
    } else if (f->has_term_exit()) {
      exit = f->term_exit();
    }
  }
  EXPECT_EQ(data, expected);
  EXPECT_GT(frames, 1u);
  EXPECT_EQ(exit->code(), 0);
}

TEST_F(SmallQueueTerminal, ClosedQueueReleasesABlockedOutputThread) {
  terminals_.shell = {"/bin/sh", "-c", "yes"};
  open_terminal(terminals_, out_, "spam", 80, 24);
  ASSERT_TRUE(wait_blocked_sender());
  // `yes` never ends and nothing reads the queue, so closing the queue is what frees the output
  // thread; the close of the terminals after it must then return.
  queue_.second.close();
  close_all_terminals(terminals_);
  EXPECT_TRUE(terminals_.sessions.empty());
}

// A queue with no room: the frames that are only tried are gone, the awaited ones wait.
class FullQueueTerminal : public TerminalFixture {
 protected:
  FullQueueTerminal() : TerminalFixture(1) {}
};

TEST_F(FullQueueTerminal, DropsOnlyTheFramesThatAreTriedOnce) {
  v1::ClientFrame filler;
  filler.mutable_pong()->set_nonce(1);
  // Takes the queue's only place, so a frame that is tried once is lost until the test starts to
  // read.
  ASSERT_EQ(out_.try_send(filler), rt::TrySend::Sent);

  terminals_.shell = {"/nonexistent/shell"};
  open_terminal(terminals_, out_, "bad", 80, 24);  // TermError: dropped
  terminals_.shell = {"/bin/sh", "-c", "exit 3"};
  open_terminal(terminals_, out_, "quick", 80, 24);  // TermOpened: dropped; TermExit: waits
  // Runs as a task because the send has to wait for room, while the test thread must go on to do
  // the reading.
  auto line = rt::spawn(runtime_.executor(), send_plugin_frame(out_, "web", "hello\n"));
  // The two waiters are the TermExit of "quick" and the plugin line; `exit 3` prints nothing, so
  // no output competes with them.
  ASSERT_TRUE(rt::testing::eventually_blocking([&] { return out_.waiting_senders() >= 2; }));

  auto first = next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->pong().nonce(), 1u);
  bool exit_seen = false;
  bool line_seen = false;
  // The two waiting frames may come in either order. The dropped ones must not turn up even now
  // that there is room.
  while (!exit_seen || !line_seen) {
    auto f = next();
    ASSERT_TRUE(f.has_value()) << "exit " << exit_seen << ", line " << line_seen;
    EXPECT_FALSE(f->has_term_opened() || f->has_term_error()) << f->DebugString();
    if (f->has_term_exit()) {
      EXPECT_EQ(f->term_exit().session_id(), "quick");
      EXPECT_EQ(f->term_exit().code(), 3);
      exit_seen = true;
    }
    if (f->has_plugin_line()) {
      EXPECT_EQ(f->plugin_line().data(), "hello\n");
      line_seen = true;
    }
  }
  auto sent = runtime_.block_on(line.join());
  // The outer value says that the task ran to its end, the inner one that the frame was sent.
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
}

}  // namespace
}  // namespace qel::agent
