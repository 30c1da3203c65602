#include "app/process/group_members.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/process/proc_stat.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "tests/support/eventually.h"
#include "tests/support/proc_state.h"
#include "tests/support/session_leader.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::SessionLeader;

std::string member_file_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool reaches_state(int pid, char state) {
  return rt::testing::eventually_blocking([&] { return test::proc_state(pid) == state; });
}

// Waits until the forked process has made its session (and so its group).
bool leads_its_session(int pid) {
  return rt::testing::eventually_blocking([&] {
    const auto stat = read_proc_stat(pid);
    return stat && stat->session == pid;
  });
}

// A group is live while a process of it has not ended: a stopped, a traced process and one
// whose first thread has ended (shown as a zombie by /proc, its other thread running) still
// live; a zombie with no thread left, or a reaped process, has ended.
TEST(GroupMembers, AGroupLivesUntilEveryProcessOfItHasEnded) {
  test::TempDir dir;
  const std::vector<std::string> sleeping = {"/bin/sleep", "600"};
  const struct {
    const char* name;
    std::vector<std::string> argv;
    bool traced;
    int signo;    // sent once it runs (0: none)
    char state;   // waited for before the look
    bool reaped;  // reaped before the look
    bool live;
  } cases[] = {
      {"running", sleeping, false, 0, 'S', false, true},
      {"stopped", sleeping, false, SIGSTOP, 'T', false, true},
      {"traced", sleeping, true, 0, 't', false, true},
      {"first thread ended",
       {QEL_FIRST_THREAD_EXITS_BIN, "pid", "done", "600000"},
       false,
       0,
       'Z',
       false,
       true},
      {"zombie", {"/bin/true"}, false, 0, 'Z', false, false},
      {"reaped", {"/bin/true"}, false, 0, 'Z', true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionLeader leader(c.argv, dir.path(), c.traced);
    ASSERT_TRUE(leads_its_session(leader.pid()));
    if (c.signo != 0) ::kill(leader.pid(), c.signo);
    ASSERT_TRUE(reaches_state(leader.pid(), c.state)) << test::proc_state(leader.pid());
    if (c.reaped) leader.reap();
    GroupMembers members({leader.pid()});
    EXPECT_EQ(members.live_groups(), c.live ? std::vector{leader.pid()} : std::vector<int>{});
  }
}

// Once its first look has found the group's members, the watch reads only them; a process
// forked into the group after that look (by a member that has ended since) is found all the
// same before the group is taken as gone.
TEST(GroupMembers, AMemberForkedAfterTheFirstLookIsNotMissed) {
  test::TempDir dir;
  SessionLeader leader({"/bin/sh", "-c",
                        "while [ ! -e go ]; do sleep 0.01; done\n"
                        "sleep 600 & echo $! > member.tmp; mv member.tmp member"},
                       dir.path());
  ASSERT_TRUE(leads_its_session(leader.pid()));
  GroupMembers members({leader.pid()});
  ASSERT_EQ(members.live_groups(), std::vector{leader.pid()});
  std::ofstream(dir / "go").close();
  ASSERT_TRUE(rt::testing::eventually_blocking([&] { return fs::exists(dir / "member"); }));
  const int member = std::atoi(member_file_text(dir / "member").c_str());
  ASSERT_TRUE(reaches_state(leader.pid(), 'Z'));  // the one member the first look knew has ended
  EXPECT_EQ(members.live_groups(), std::vector{leader.pid()});
  EXPECT_EQ(members.known_members(), std::vector{member});
  ::kill(member, SIGKILL);
  ASSERT_TRUE(rt::testing::eventually_blocking([&] { return test::process_ended(member); }));
  EXPECT_EQ(members.live_groups(), std::vector<int>{});
}

// A look that does not come back (here a stat file that is a FIFO nobody writes) never holds
// the wait past its deadline.
TEST(GroupMembers, ALookThatTakesLongNeverStretchesTheWait) {
  test::TempDir proc;
  fs::create_directory(proc / "4242");
  const auto stat = proc / "4242" / "stat";
  ASSERT_EQ(::mkfifo(stat.c_str(), 0600), 0);
  auto members = std::make_shared<GroupMembers>(std::vector{4242}, proc.path());
  rt::Runtime runtime{2};
  auto gone = runtime.block_on(
      rt::timeout(rt::testing::kBound, wait_groups_gone(members, Clock::now() + 50ms)));
  ASSERT_TRUE(gone.has_value()) << "the wait outlasted its deadline";
  EXPECT_FALSE(*gone);
  // The look, blocked in the FIFO's open, reads its end once a writer has come and gone; the
  // next look (which waits for it) finds nothing.
  int writer = -1;
  EXPECT_TRUE(rt::testing::eventually_blocking([&] {
    writer = ::open(stat.c_str(), O_WRONLY | O_NONBLOCK);  // fails until a reader waits
    return writer >= 0;
  }));
  fs::remove_all(proc / "4242");
  if (writer >= 0) ::close(writer);
  EXPECT_EQ(members->live_groups(), std::vector<int>{});
}

}  // namespace
}  // namespace qel::app
