// Terminal sessions driven the way the server drives them: frames pushed down a real channel
// to real shells, the output read back from the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "agent/channel/channel.h"
#include "agent/channel/terminal.h"
#include "proto/agent.pb.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/agent/pty/session_probe.h"
#include "tests/agent/pty/terminal_frames.h"
#include "tests/support/agent_server.h"
#include "tests/support/eventually.h"
#include "tests/support/signing_key.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kBash = {"bash", "--norc", "--noprofile", "-i"};

class TerminalChannelTest : public ::testing::Test {
 protected:
  // Opens the channel; its terminals run `shell`.
  void start(std::vector<std::string> shell, std::size_t outbound_capacity = kOutboundCapacity) {
    ChannelInputs inputs{
        client_, nullptr, NodeServices(), wake_,
        ChannelOptions{.outbound_capacity = outbound_capacity, .terminal_shell = std::move(shell)}};
    task_ = rt::spawn(rt_.executor(), run_channel(std::move(inputs)));
    ch_ = server_.next_channel();
    ASSERT_TRUE(ch_);
  }

  void push(const v1::ServerFrame& f) { ASSERT_TRUE(ch_->push(f)); }

  void open(const std::string& id, std::uint32_t cols = 80, std::uint32_t rows = 24) {
    v1::ServerFrame f;
    f.mutable_term_open()->set_session_id(id);
    f.mutable_term_open()->set_cols(cols);
    f.mutable_term_open()->set_rows(rows);
    push(f);
  }

  // Opens a session and waits for its TermOpened.
  void open_and_wait(const std::string& id, std::uint32_t cols = 80, std::uint32_t rows = 24) {
    open(id, cols, rows);
    auto& others = frames_.others();
    for (;;) {
      auto it = std::find_if(others.begin(), others.end(), [&](const auto& f) {
        return f.has_term_opened() && f.term_opened().session_id() == id;
      });
      if (it != others.end()) {
        EXPECT_TRUE(it->term_opened().ok());
        others.erase(it);
        return;
      }
      auto f = frames_.next();
      ASSERT_TRUE(f.has_value()) << "no TermOpened for " << id;
      frames_.take(std::move(*f));
    }
  }

  void type(const std::string& id, std::string_view line) {
    v1::ServerFrame f;
    f.mutable_term_input()->set_session_id(id);
    f.mutable_term_input()->set_data(std::string(line));
    push(f);
  }

  void ctrl(const std::string& id, const std::string& op, const std::string& signal = "",
            std::uint32_t cols = 0, std::uint32_t rows = 0) {
    v1::ServerFrame f;
    auto* m = f.mutable_term_ctrl();
    m->set_session_id(id);
    m->set_op(op);
    m->set_signal(signal);
    m->set_cols(cols);
    m->set_rows(rows);
    push(f);
  }

  // A Ping and every frame up to its Pong: each push before it has been handled.
  void barrier() {
    v1::ServerFrame ping;
    ping.mutable_ping()->set_nonce(++nonce_);
    push(ping);
    for (;;) {
      auto f = frames_.next();
      ASSERT_TRUE(f.has_value()) << "no pong";
      if (f->has_pong() && f->pong().nonce() == nonce_) return;
      frames_.take(std::move(*f));
    }
  }

  // Ends the channel from the server's side and waits for it to return.
  void finish() {
    ch_->finish(0);
    auto ended = rt_.block_on(task_->join());
    ASSERT_TRUE(ended.has_value());
  }

  bool any_exit() {
    auto& others = frames_.others();
    return std::any_of(others.begin(), others.end(), [](auto& f) { return f.has_term_exit(); });
  }

  rt::Runtime rt_{2};
  std::shared_ptr<rt::Notify> wake_ = std::make_shared<rt::Notify>();
  // A small fixed window: a flood that the server stops reading fills the outbound queue
  // soon, however loaded the machine.
  test::AgentTestServer server_{{.stream_window_bytes = 16 * 1024}};
  AgentServiceClient client_{server_.channel(), ProofSigner(test::signing_key(9)), "node-1"};
  std::optional<rt::TaskHandle<CallResult<void>>> task_;
  std::shared_ptr<test::ServerChannel> ch_;
  std::uint64_t nonce_ = 0;
  test::TerminalFrames frames_{[this] { return ch_->read<v1::ClientFrame>(20s); },
                               [this](const std::string& id, std::string_view line) {
                                 type(id, line);
                               }};
};

TEST_F(TerminalChannelTest, TypeResizeInterruptAndExit) {
  start(kBash);
  open_and_wait("s1", 70000, 30);
  const int pid = frames_.shell_pid("s1");
  type("s1", "stty size; echo \"sum-$((6 * 7))\"\n");
  EXPECT_NE(frames_.output_until("s1", "sum-42").find("30 80"), std::string::npos);

  ctrl("s1", "resize", "", 132, 50);
  type("s1", "stty size\n");
  frames_.output_until("s1", "50 132");

  type("s1", "sleep 1000; echo \"slept-$((1 + 1))\"\n");
  // The interrupt must reach the sleep, not the shell still reading the line.
  ASSERT_TRUE(test::wait_foreground(pid, "sleep"));
  ctrl("s1", "signal", "SIGINT");
  // Input typed before the shell is back at its prompt may lose its first character.
  const auto interrupted_at = frames_.output_until("s1", "^C").find("^C");
  frames_.output_until("s1", "# ", interrupted_at);
  type("s1", "echo \"after-$((2 + 2))\"\n");
  const std::string out = frames_.output_until("s1", "after-4");
  EXPECT_EQ(out.find("slept-2"), std::string::npos);
  frames_.output_until("s1", "# ", out.find("after-4"));

  type("s1", "exit 5\n");
  auto exit = frames_.exit_of("s1");
  ASSERT_TRUE(exit.has_value()) << frames_.output("s1");
  EXPECT_EQ(exit->code(), 5);
  EXPECT_EQ(exit->message(), "");
  finish();
}

TEST_F(TerminalChannelTest, SignalOtherThanInterruptKillsTheShell) {
  start(kBash);
  for (std::string signal : {"SIGTERM", ""}) {
    SCOPED_TRACE(signal);
    const std::string id = "k" + signal;
    open_and_wait(id);
    const int pid = frames_.shell_pid(id);
    ctrl(id, "signal", signal);
    auto exit = frames_.exit_of(id);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code(), -1);
    EXPECT_EQ(exit->message(), "Killed");
    EXPECT_TRUE(test::wait_session_gone(pid));
  }
  finish();
}

TEST_F(TerminalChannelTest, CloseWithBackgroundJobLeavesNothingAndSendsNoExit) {
  start(kBash);
  open_and_wait("bg");
  const int pid = frames_.shell_pid("bg");
  type("bg", "sleep 1000 & sleep 1001 & echo \"bg-$((3 + 3))\"\n");
  frames_.output_until("bg", "bg-6");
  ASSERT_GE(pty::session_processes(pid).size(), 3u);

  ctrl("bg", "close");
  barrier();  // the close has returned
  EXPECT_TRUE(test::wait_session_gone(pid));
  barrier();
  EXPECT_FALSE(any_exit());
  finish();
}

// The channel ends, by the server or by an abort, while one terminal has a background job and
// another floods a reader that takes one frame at a time: every terminal is closed and nothing
// is left running.
TEST_F(TerminalChannelTest, ChannelEndClosesEveryTerminal) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "server end");
    start(kBash, 4);
    // TermOpened may be dropped: the queue has room for four frames only.
    open("job");
    const int job = frames_.shell_pid("job");
    type("job", "sleep 1000 & echo \"bg-$((3 + 3))\"\n");
    frames_.output_until("job", "bg-6");
    open("flood");
    const int flood = frames_.shell_pid("flood");
    ch_->limit_unread(1);
    type("flood", "yes\n");
    frames_.output_until("flood", "y\r\ny\r\ny\r\n");

    if (abort) {
      task_->abort();
      (void)rt_.block_on(task_->join());
    } else {
      finish();
    }
    EXPECT_TRUE(test::wait_session_gone(job));
    EXPECT_TRUE(test::wait_session_gone(flood));
    frames_ = test::TerminalFrames{[this] { return ch_->read<v1::ClientFrame>(20s); },
                                   [this](const std::string& id, std::string_view line) {
                                     type(id, line);
                                   }};
  }
}

TEST_F(TerminalChannelTest, FloodToASlowReaderArrivesWhole) {
  constexpr int kLines = 200000;
  start({"/bin/sh", "-c", "yes abcdefghi | head -n 200000"}, 4);
  ch_->limit_unread(1);
  open("flood");
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += "abcdefghi\r\n";
  std::string& data = frames_.output("flood");
  std::optional<v1::TermExit> exit;
  while (data.size() < expected.size() || !exit) {
    auto f = frames_.next();
    ASSERT_TRUE(f.has_value()) << data.size() << " bytes so far";
    if (f->has_term_output()) {
      EXPECT_LE(f->term_output().data().size(), 4096u);
    }
    if (f->has_term_exit()) exit = f->term_exit();
    frames_.take(std::move(*f));
  }
  EXPECT_EQ(data, expected);
  EXPECT_EQ(exit->code(), 0);
  finish();
}

// A terminal that the server cannot keep up with, closed by the server: the channel's task
// goes on at once, however long the terminal's threads or its input take to give up.
TEST_F(TerminalChannelTest, ClosingATerminalNeverStallsTheChannel) {
  enum class Flood { Output, Input };
  enum class Close { Ctrl, Reopen };
  const struct {
    const char* name;
    Flood flood;
    Close close;
  } cases[] = {
      {"yes fills the queue, then TermCtrl close", Flood::Output, Close::Ctrl},
      {"yes fills the queue, then TermOpen with the same id", Flood::Output, Close::Reopen},
      {"1 MiB of input to sleep, then TermCtrl close", Flood::Input, Close::Ctrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(kBash);
    open_and_wait("s");
    const int pid = frames_.shell_pid("s");
    if (c.flood == Flood::Output) {
      type("s", "yes\n");
      frames_.output_until("s", "y\r\ny\r\ny\r\n");
      // The server reads no more: the stream's flow control, then the queue fill up.
      ch_->limit_unread(1);
      ASSERT_TRUE(test::wait_output_thread_blocked("s"));
    } else {
      type("s", "sleep 60\n");
      ASSERT_TRUE(test::wait_foreground(pid, "sleep"));
      std::string chunk;
      for (int i = 0; i < 4; ++i) chunk += std::string(1023, 'x') + "\n";
      for (int i = 0; i < 256; ++i) type("s", chunk);
    }

    if (c.close == Close::Ctrl) {
      ctrl("s", "close");
    } else {
      open("s");
    }
    // Served while the server still reads nothing: a channel task held by the closing
    // terminal (its reader waits for room that never comes, its input writes for a reader
    // that never reads) would never get to it.
    v1::ServerFrame terminate;
    terminate.mutable_terminate();
    push(terminate);
    EXPECT_TRUE(rt_.block_on(rt::timeout(rt::testing::kBound, wake_->notified())));

    ch_->limit_unread(0);
    v1::ServerFrame ping;
    ping.mutable_ping()->set_nonce(++nonce_);
    push(ping);
    for (;;) {
      auto f = ch_->read<v1::ClientFrame>(rt::testing::kBound);
      ASSERT_TRUE(f.has_value()) << "no pong";
      if (f->has_pong()) break;
      EXPECT_FALSE(f->has_term_exit() || f->has_term_error()) << f->DebugString();
    }
    EXPECT_TRUE(test::wait_session_gone(pid));

    open_and_wait("t");
    type("t", "echo \"echo-$((20 + 22))\"\n");
    frames_.output_until("t", "echo-42");
    finish();
    frames_ = test::TerminalFrames{[this] { return ch_->read<v1::ClientFrame>(20s); },
                                   [this](const std::string& id, std::string_view line) {
                                     type(id, line);
                                   }};
  }
}

}  // namespace
}  // namespace qel::agent
