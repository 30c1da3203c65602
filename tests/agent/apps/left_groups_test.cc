// The start's stop of the process groups an earlier run left running (stop_left_groups): every
// process of such a group that still lives gets SIGTERM and its grace, whatever shape it is in.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "agent/apps/running_groups.h"
#include "tests/support/eventually.h"
#include "tests/support/log_recorder.h"
#include "tests/support/proc_state.h"
#include "tests/support/session_leader.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SessionLeader;

std::string left_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A server that needs a second to shut down after SIGTERM, then writes "done"; its pid is in
// "member" once it acts on SIGTERM.
constexpr std::string_view kSlowLeftServer =
    "sh -c 'trap \"sleep 1; echo shut down > done; exit 0\" TERM;"
    " echo $$ > member.tmp; mv member.tmp member; while :; do sleep 0.1; done'";

// A recorded group whose leader's first thread has ended (/proc shows it as a zombie, its
// other thread running), whose server was stopped (SIGSTOP) when the agent died, or whose
// leader an init reaped while its server ran on (the agent died while the stop's grace kept
// the ended leader unreaped): the next run's stop gives the server its grace, and only then is
// the group stopped.
TEST(LeftGroups, EveryLivingProcessOfALeftGroupGetsItsGrace) {
  const std::string server(kSlowLeftServer);
  const struct {
    const char* name;
    std::vector<std::string> leader;
    int member_signal;  // sent to the member before the stop (0: none)
    char member_state;  // what /proc shows of it then
    bool reap_leader;   // the leader ends (once "go" exists) and is reaped before the stop
    const char* stopping;
  } cases[] = {
      {"a leader whose first thread has ended",
       {QEL_FIRST_THREAD_EXITS_BIN, "member", "done", "1000"},
       0,
       'Z',
       false,
       "stopping a process group an earlier run left running"},
      {"a stopped server",
       {"/bin/sh", "-c", server + " & exec sleep 600"},
       SIGSTOP,
       'T',
       false,
       "stopping a process group an earlier run left running"},
      {"a leader reaped while its server runs",
       {"/bin/sh", "-c", server + " & while [ ! -e go ]; do sleep 0.01; done"},
       0,
       'S',
       true,
       "stopping what is left of a process group an earlier run left running; its leader has "
       "ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir / "process-groups.json";
    SessionLeader leader(c.leader, dir.path());
    ASSERT_TRUE(rt::testing::eventually_blocking([&] { return fs::exists(dir / "member"); }));
    const int member = std::atoi(left_text(dir / "member").c_str());
    struct KillLeft {
      int pid;
      ~KillLeft() {
        if (!test::process_ended(pid)) ::kill(pid, SIGKILL);
      }
    } left{member};
    {
      RunningGroups crashed;  // never removes its group
      crashed.open(file);
      crashed.add(leader.pid(), "app web");
    }
    if (c.reap_leader) {
      std::ofstream(dir / "go").close();
      leader.reap();
    }
    if (c.member_signal != 0) ::kill(member, c.member_signal);
    ASSERT_TRUE(rt::testing::eventually_blocking(
        [&] { return test::proc_state(member) == c.member_state; }));

    test::LogRecorder logs("qel_agent=debug");
    EXPECT_TRUE(stop_left_groups(file, 10s));
    EXPECT_EQ(left_text(dir / "done"), "shut down\n");
    EXPECT_TRUE(rt::testing::eventually_blocking([&] { return test::process_ended(member); }));
    EXPECT_EQ(logs.count(c.stopping), 1u);
    EXPECT_EQ(logs.count("process group outlived SIGTERM; killing it"), 0u);
    auto stopped = logs.find("process group left by an earlier run stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->fields["pid"], std::to_string(leader.pid()));
  }
}

}  // namespace
}  // namespace qel::agent
