#include "app/process/group_stop.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

#include "rt/runtime.h"
#include "rt/time.h"
#include "tests/support/eventually.h"
#include "tests/support/freezer.h"
#include "tests/support/proc_state.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A group leader running `script` in /bin/sh, which writes the pid of the group's member that
// matters into "member" in `dir` once it is in place.
ProcessCommand group_of(const fs::path& dir, const std::string& script) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.working_dir = dir;
  c.stdin_mode = Stdio::Null;
  c.new_process_group = true;
  return c;
}

// A server that needs a second to shut down after SIGTERM, then writes "done": the common
// shape of an app started by a shell that does not `exec` it.
constexpr const char* kSlowServer =
    "sh -c 'trap \"sleep 1; echo shut down > done; exit 0\" TERM; echo $$ > member;"
    " while :; do sleep 0.1; done'";

class GroupStopTest : public ::testing::Test {
 protected:
  // Starts the group and waits until its member is in place.
  ChildProcess start(const std::string& script) {
    auto child = spawn_process(runtime.executor(), group_of(dir.path(), script));
    EXPECT_TRUE(child.has_value()) << child.error().message();
    EXPECT_TRUE(rt::testing::eventually_blocking(
        [&] { return read_file_text(dir / "member").ends_with('\n'); }));
    member = std::atoi(read_file_text(dir / "member").c_str());
    return std::move(*child);
  }
  ~GroupStopTest() override {
    if (member > 0 && !test::process_ended(member)) ::kill(member, SIGKILL);
  }

  rt::Runtime runtime{2};
  test::TempDir dir;
  int member = 0;
};

// The grace lasts until every process of the group has ended, not until the leader has: a
// server behind a shell that ends at SIGTERM at once still finishes its shutdown, also when its
// first thread has ended (/proc shows it as a zombie while its other thread runs) or it was
// stopped (SIGSTOP) when the stop began. A member deaf to SIGTERM goes when the grace ends.
TEST_F(GroupStopTest, EveryProcessOfTheGroupGetsTheGrace) {
  const std::string first_thread_exits =
      std::string("'") + QEL_FIRST_THREAD_EXITS_BIN + "' member done 1000";
  const struct {
    const char* name;
    std::string script;
    Clock::duration grace;
    ExitStatus leader;
    bool shut_down;     // the member wrote "done" before it ended
    int member_signal;  // sent to the member before the stop (0: none)
    char member_state;  // what /proc shows of the member when the stop begins (0: any)
  } cases[] = {
      {"a shell that does not exec its server", std::string(kSlowServer) + "; echo ended", 30s,
       ExitStatus::signaled(SIGTERM), true, 0, 0},
      {"a server whose first thread has ended", first_thread_exits + "; echo ended", 30s,
       ExitStatus::signaled(SIGTERM), true, 0, 'Z'},
      {"a stopped server", std::string(kSlowServer) + "; echo ended", 10s,
       ExitStatus::signaled(SIGTERM), true, SIGSTOP, 'T'},
      {"a member deaf to SIGTERM",
       "sh -c 'trap \"\" TERM; echo $$ > member; while :; do sleep 0.1; done' & exec sleep 30",
       200ms, ExitStatus::signaled(SIGTERM), false, 0, 0},
      {"a leader deaf to SIGTERM", "trap '' TERM; echo $$ > member; while :; do sleep 0.1; done",
       200ms, ExitStatus::signaled(SIGKILL), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "member");
    fs::remove(dir / "done");
    auto child = start(c.script);
    if (c.member_signal != 0) ::kill(member, c.member_signal);
    if (c.member_state != 0) {
      ASSERT_TRUE(rt::testing::eventually_blocking(
          [&] { return test::proc_state(member) == c.member_state; }));
    }
    auto body = [&]() -> asio::awaitable<GroupStopResult> {
      co_return co_await stop_group(child, c.grace);
    };
    auto stopped = runtime.block_on(body());
    ASSERT_TRUE(stopped.has_value()) << stopped.error().error.message();
    EXPECT_EQ(*stopped, c.leader);
    EXPECT_EQ(fs::exists(dir / "done"), c.shut_down);
    // Whatever is left of the group has had its SIGKILL before the stop returned.
    EXPECT_TRUE(rt::testing::eventually_blocking([&] { return test::process_ended(member); }));
  }
}

// A child that ended by itself within a stop (a provider that obeyed "provider.stop") leaves
// its group to SIGTERM and the time left: its server still shuts down, and it is only then
// that the child is reaped.
TEST_F(GroupStopTest, WhatAnEndedLeaderLeftGetsSigtermAndTheTimeLeft) {
  auto child = start(std::string(kSlowServer) + " & exit 0");
  auto body = [&]() -> asio::awaitable<GroupStopResult> {
    auto ended = co_await child.wait_ended();
    EXPECT_EQ(ended.value_or(ExitStatus::exited(9)), ExitStatus::exited(0));
    EXPECT_FALSE(test::process_ended(member));
    co_return co_await stop_group_after_exit(child, Clock::now() + 30s);
  };
  auto stopped = runtime.block_on(body());
  ASSERT_TRUE(stopped.has_value()) << stopped.error().error.message();
  EXPECT_EQ(*stopped, ExitStatus::exited(0));
  EXPECT_EQ(read_file_text(dir / "done"), "shut down\n");
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return test::process_ended(member); }));
}

// A process that SIGKILL cannot end (frozen by the cgroup freezer, as in uninterruptible sleep
// on a dead mount) bounds the wait after SIGKILL instead of holding the stop for ever: the stop
// fails saying what is left, and the child stays unreaped (its pid and group id reserved) until
// it has ended.
TEST_F(GroupStopTest, AProcessThatSigkillCannotEndBoundsTheWaitAfterIt) {
  const struct {
    const char* name;
    std::string script;
    bool member_is_child;
  } cases[] = {
      {"the child itself", "echo $$ > member; exec sleep 600", true},
      {"a member of its group", "sleep 600 & echo $! > member; exec sleep 600", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Freezer freezer;
    if (!freezer.why_not().empty()) GTEST_SKIP() << freezer.why_not();
    fs::remove(dir / "member");
    auto child = start(c.script);
    ASSERT_TRUE(freezer.freeze(member));
    auto body = [&]() -> asio::awaitable<std::optional<GroupStopResult>> {
      co_return co_await rt::timeout(rt::testing::kBound, stop_group(child, 100ms, 2s));
    };
    const auto stopped = runtime.block_on(body());
    ASSERT_TRUE(stopped.has_value()) << "the stop did not end";
    ASSERT_FALSE(stopped->has_value());
    EXPECT_EQ(stopped->error().step, GroupStopFailure::Step::Wait);
    const std::string left =
        c.member_is_child ? "" : "process " + std::to_string(member) + " of its group ";
    EXPECT_EQ(stopped->error().error.message(), left + "still running 2 s after SIGKILL");
    // Not reaped: the child is still there, frozen or a zombie.
    EXPECT_EQ(test::proc_state(child.pid()), c.member_is_child ? 'D' : 'Z');
    freezer.thaw();
    EXPECT_TRUE(rt::testing::eventually_blocking([&] {
      auto reaped = child.try_wait();
      return reaped && *reaped;
    }));
  }
}

}  // namespace
}  // namespace qel::app
