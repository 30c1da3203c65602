// The built agent killed while an app's group had its grace, under an init that reaps orphans
// at once: what the app left running is stopped by the next run on the same data directory,
// though the group's leader is gone by then.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include "tests/agent/converge_fixture.h"

namespace qel {
namespace {

using namespace e2e;

// Runs the command it is given as a subreaper (PR_SET_CHILD_SUBREAPER): like an init, it
// reaps every orphan below it at once. Prints the command's pid, and ends once nothing is left
// to reap.
constexpr std::string_view kOrphanReaper = R"(import ctypes, os, subprocess, sys
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:
    sys.exit("prctl: " + os.strerror(ctypes.get_errno()))
command = subprocess.Popen(sys.argv[1:])
print(command.pid, flush=True)
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
)";

// App "g": a shell that runs its server in the background and waits for it, without `exec`.
// The server notes each SIGTERM in "terms" and takes for ever to shut down.
constexpr std::string_view kSigtermNoter = R"(import os, signal, time
def note(*_):
    with open("terms", "a") as f:
        f.write("SIGTERM\n")
signal.signal(signal.SIGTERM, note)
with open("server.pid", "w") as f:
    f.write(f"{os.getpid()}\n")
while True:
    time.sleep(600)
)";

// Killed (SIGKILL) while an app's server had its grace, the agent leaves the server running
// in the app's group, and its init reaps the group's leader (the shell, ended at SIGTERM, that
// the agent kept unreaped): the next run still stops the server, by the group's id, before it
// connects.
TEST_F(ConvergeEndToEnd, WhatAnAgentKilledDuringAGraceLeftRunningIsStoppedByTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(publish(
      "g", "g", "latest",
      {{"app.config.v1.json", "{}"},
       {"server.py", std::string(kSigtermNoter)},
       {"start-g.cmd", "python3 server.py &\necho $$ > leader.pid\nwait\necho ended\n"}}));
  server_.set_summary(summary(1, R"({"name":"g"})"));
  const auto app = app_dir("g", "default");

  auto init = start_agent(true, {"python3", "-c", std::string(kOrphanReaper)});
  ASSERT_TRUE(init->wait_for_out("\n", kWait)) << init->err_so_far();
  const int agent = std::atoi(init->out_so_far().c_str());
  const int leader = pid_in(app, "leader.pid");
  const int server = pid_in(app, "server.pid");
  KillLeftMembers left{{server}};
  ASSERT_TRUE(server_.grpc().wait_for_calls("Connect", 1, kWait)) << init->err_so_far();

  // The stop's grace has begun once the server has its SIGTERM; the agent dies within it.
  ::kill(agent, SIGINT);
  ASSERT_TRUE(eventually_blocking([&] { return read_text(app / "terms") == "SIGTERM\n"; },
                                  kWait))
      << init->err_so_far();
  ::kill(agent, SIGKILL);
  ASSERT_TRUE(eventually_blocking([&] { return test::proc_state(leader) == 0; }, kWait))
      << "the leader was not reaped";
  EXPECT_FALSE(test::process_ended(server));

  server_.set_summary(summary(2, ""));
  const auto connects = server_.grpc().calls("Connect").size();
  auto next = start_agent();
  ASSERT_TRUE(server_.grpc().wait_for_calls("Connect", connects + 1, kWait))
      << next->err_so_far();
  EXPECT_EQ(read_text(app / "terms"), "SIGTERM\nSIGTERM\n");
  EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(server); }));
  const auto log = next->err_so_far();
  EXPECT_NE(log.find(fmt::format("stopping what is left of a process group an earlier run left "
                                 "running; its leader has ended pid={} what=\"app g\"",
                                 leader)),
            std::string::npos)
      << log;
  next->send_signal(SIGINT);
  auto r = next->wait(kWait);
  ASSERT_TRUE(r) << next->err_so_far();
  EXPECT_EQ(r->exit_code, 0) << r->err;
}

}  // namespace
}  // namespace qel
