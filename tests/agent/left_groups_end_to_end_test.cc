// The built agent killed while an app's group had its grace, under an init that reaps orphans
// at once: what the app left running is stopped by the next run on the same data directory,
// though the group's leader is gone by then.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/command_doubles.h"
#include "tests/support/eventually.h"
#include "tests/support/local_server.h"
#include "tests/support/proc_state.h"
#include "tests/support/registry/published_apps.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rt::testing::eventually_blocking;

constexpr auto kLeftGroupWait = 60s;

std::string left_group_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

class LeftGroupEndToEnd : public ::testing::Test {
 protected:
  LeftGroupEndToEnd() {
    doubles_.install("shutdown", 0);
    apps_.serve(server_.grpc());
  }

  // The agent on this server and data directory, run by `wrapper` when one is given.
  std::unique_ptr<test::ChildProcess> start_agent(std::vector<std::string> wrapper = {}) {
    test::ChildProcess::Options options;
    for (const char* name : {"QEL_AGENT_NO_OS_DNS", "QEL_AGENT_NO_POOL_LOOPBACK", "QEL_AGENT_TOKEN",
                             "XDG_STATE_HOME", "NOTIFY_SOCKET", "QEL_REBOOT_REQUEST"}) {
      options.env[name] = std::nullopt;
    }
    options.env["HOME"] = dir_.path().string();
    options.env["QEL_CACHE_DIR"] = (dir_ / "cache").string();
    options.env["PATH"] = std::getenv("PATH");  // the doubles first
    options.env["QEL_REBOOT_EXEC"] = "fake:" + (dir_ / "reboots").string();
    std::vector<std::string> args = std::move(wrapper);
    args.insert(args.end(), {test::agent_binary().string(), "--server", server_.url(), "--data-dir",
                             data_.string(), "--dns-bind", "127.0.0.1:0", "--log-no-color",
                             "--token", "pool-token"});
    return std::make_unique<test::ChildProcess>(args, options);
  }

  // The pid written into `name` in `dir`.
  static int pid_in(const fs::path& dir, std::string_view name) {
    const auto file = dir / name;
    EXPECT_TRUE(
        eventually_blocking([&] { return left_group_text(file).ends_with('\n'); }, kLeftGroupWait))
        << file;
    return std::atoi(left_group_text(file).c_str());
  }

  test::CommandDoubles doubles_{test::CommandDoubles::Path::First};
  test::PublishedApps apps_;
  test::LocalServer server_{{.registry_port = apps_.port()}};
  test::TempDir dir_;
  fs::path data_ = dir_ / "data";
};

// Killed (SIGKILL) while an app's server had its grace, the agent leaves the server running
// in the app's group, and its init reaps the group's leader (the shell, ended at SIGTERM, that
// the agent kept unreaped): the next run still stops the server, by the group's id, before it
// connects.
TEST_F(LeftGroupEndToEnd, WhatAnAgentKilledDuringAGraceLeftRunningIsStoppedByTheNextRun) {
  auto package = apps_.publish_files(
      "g", "g", "latest",
      {{"app.config.v1.json", "{}"},
       {"server.py", std::string(kSigtermNoter)},
       {"start-g.cmd", "python3 server.py &\necho $$ > leader.pid\nwait\necho ended\n"}});
  ASSERT_TRUE(package.has_value()) << package.error().message();
  server_.set_summary(R"({"version":1,"pool":"local","node_name":"node-1","apps":[{"name":"g"}]})");
  const auto app = data_ / "apps" / "g" / "default";

  auto init = start_agent({"python3", "-c", std::string(kOrphanReaper)});
  ASSERT_TRUE(init->wait_for_out("\n", kLeftGroupWait)) << init->err_so_far();
  const int agent = std::atoi(init->out_so_far().c_str());
  const int leader = pid_in(app, "leader.pid");
  const int server = pid_in(app, "server.pid");
  struct KillLeft {
    int pid;
    ~KillLeft() {
      if (!test::process_ended(pid)) ::kill(pid, SIGKILL);
    }
  } left{server};
  ASSERT_TRUE(server_.grpc().wait_for_calls("Connect", 1, kLeftGroupWait)) << init->err_so_far();

  // The stop's grace has begun once the server has its SIGTERM; the agent dies within it.
  ::kill(agent, SIGINT);
  ASSERT_TRUE(eventually_blocking([&] { return left_group_text(app / "terms") == "SIGTERM\n"; },
                                  kLeftGroupWait))
      << init->err_so_far();
  ::kill(agent, SIGKILL);
  ASSERT_TRUE(eventually_blocking([&] { return test::proc_state(leader) == 0; }, kLeftGroupWait))
      << "the leader was not reaped";
  EXPECT_FALSE(test::process_ended(server));

  server_.set_summary(R"({"version":2,"pool":"local","node_name":"node-1","apps":[]})");
  const auto connects = server_.grpc().calls("Connect").size();
  auto next = start_agent();
  ASSERT_TRUE(server_.grpc().wait_for_calls("Connect", connects + 1, kLeftGroupWait))
      << next->err_so_far();
  EXPECT_EQ(left_group_text(app / "terms"), "SIGTERM\nSIGTERM\n");
  EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(server); }));
  const auto log = next->err_so_far();
  EXPECT_NE(log.find(fmt::format("stopping what is left of a process group an earlier run left "
                                 "running; its leader has ended pid={} what=\"app g\"",
                                 leader)),
            std::string::npos)
      << log;
  next->send_signal(SIGINT);
  auto r = next->wait(kLeftGroupWait);
  ASSERT_TRUE(r) << next->err_so_far();
  EXPECT_EQ(r->exit_code, 0) << r->err;
}

}  // namespace
}  // namespace qel
