// The built agent against the local test server, whose summaries assign shell apps published
// to a real registry behind the server's own address: the fixture of the end-to-end tests of
// app convergence and of what the agent's stops do to the apps' process groups. No run
// reaches the machine's shutdown: the reboot is faked through QEL_REBOOT_EXEC, or a recording
// double stands first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proto/agent.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/command_doubles.h"
#include "tests/support/eventually.h"
#include "tests/support/local_server.h"
#include "tests/support/notify_receiver.h"
#include "tests/support/proc_state.h"
#include "tests/support/registry/published_apps.h"
#include "tests/support/temp_dir.h"

namespace qel::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rt::testing::eventually_blocking;

// How long a test waits for what the agent does (a pull, a start, a report, a stop).
inline constexpr std::chrono::seconds kWait{60};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "app status reason [detail] exit_code v{summary_version}" of one ReportAppStatus.
inline std::string describe(const agent::v1::ReportAppStatusRequest& r) {
  return fmt::format("{} {} {} [{}] {} v{}", r.app(), r.status(), r.reason(), r.detail(),
                     r.exit_code(), r.summary_version());
}

// The summary of `version` assigning `apps` (JSON objects, comma-separated).
inline std::string summary(std::uint64_t version, std::string_view apps) {
  return fmt::format(R"({{"version":{},"pool":"local","node_name":"node-1","apps":[{}]}})",
                     version, apps);
}

class ConvergeEndToEnd : public ::testing::Test {
 protected:
  ConvergeEndToEnd() {
    doubles_.install("shutdown", 0);
    apps_.serve(server_.grpc());
  }

  // Packages `files`, pushes them as repository "apps/{name}" under `tag` and lets the server
  // resolve `reference` to them.
  void publish(const std::string& reference, const std::string& name, const std::string& tag,
               const std::map<std::string, std::string>& files) {
    auto package = apps_.publish_files(reference, name, tag, files);
    ASSERT_TRUE(package.has_value()) << package.error().message();
  }

  // The agent on this server and data directory; the reboot faked into "reboots" unless
  // `fake_reboot` is false (the double on PATH then takes the restart). `wrapper` runs it;
  // `extra` goes at the end of its command line.
  std::unique_ptr<test::ChildProcess> start_agent(bool fake_reboot = true,
                                                  std::vector<std::string> wrapper = {},
                                                  const std::vector<std::string>& extra = {}) {
    test::ChildProcess::Options options;
    for (const char* name : {"QEL_AGENT_NO_OS_DNS", "QEL_AGENT_NO_POOL_LOOPBACK",
                             "QEL_AGENT_TOKEN", "XDG_STATE_HOME", "NOTIFY_SOCKET",
                             "QEL_REBOOT_REQUEST"}) {
      options.env[name] = std::nullopt;
    }
    options.env["HOME"] = dir_.path().string();
    options.env["QEL_CACHE_DIR"] = (dir_ / "cache").string();
    options.env["PATH"] = std::getenv("PATH");  // the doubles first
    options.env["QEL_REBOOT_EXEC"] =
        fake_reboot ? std::optional("fake:" + reboots_.string()) : std::nullopt;
    std::string data_dir = data_.string();
    if (relative_data_dir_) {
      options.cwd = dir_.path();
      data_dir = data_.lexically_relative(dir_.path()).string();
    }
    std::vector<std::string> args = std::move(wrapper);
    args.insert(args.end(), {test::agent_binary().string(), "--server", server_.url(),
                             "--data-dir", data_dir, "--dns-bind", "127.0.0.1:0",
                             "--log-no-color", "--token", "pool-token"});
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<test::ChildProcess>(args, options);
  }

  // The agent killed with SIGKILL: it stops nothing.
  static void crash_agent(test::ChildProcess& agent) {
    agent.send_signal(SIGKILL);
    auto r = agent.wait(kWait);
    ASSERT_TRUE(r) << agent.err_so_far();
    EXPECT_EQ(r->term_signal, SIGKILL);
  }

  static void stop_agent(test::ChildProcess& agent) {
    agent.send_signal(SIGINT);
    auto r = agent.wait(kWait);
    ASSERT_TRUE(r) << agent.err_so_far();
    EXPECT_EQ(r->exit_code, 0) << r->err;
  }

  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& r :
         server_.grpc().requests<agent::v1::ReportAppStatusRequest>("ReportAppStatus")) {
      out.push_back(describe(r));
    }
    return out;
  }
  std::string reports_text() { return ::testing::PrintToString(reports()); }

  // Waits until the server has a report that `describe` gives exactly as `line`.
  bool wait_for_report(const std::string& line) {
    return eventually_blocking([&] { return std::ranges::count(reports(), line) > 0; }, kWait);
  }

  fs::path app_dir(std::string_view name, std::string_view version) const {
    return data_ / "apps" / name / version;
  }
  // The pid an app wrote into `name` ("pid") in its directory.
  int pid_in(const fs::path& app, std::string_view name = "pid") const {
    const auto file = app / name;
    EXPECT_TRUE(eventually_blocking([&] { return read_text(file).ends_with('\n'); }, kWait))
        << file;
    return std::atoi(read_text(file).c_str());
  }

  test::CommandDoubles doubles_{test::CommandDoubles::Path::First};
  test::PublishedApps apps_;
  test::LocalServer server_{{.registry_port = apps_.port()}};
  test::TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path reboots_ = dir_ / "reboots";
  // start_agent names the data directory relative to the agent's working directory, dir_.
  bool relative_data_dir_ = false;
};


// What a stop leaves an app's or install phase's process group. The members below are python3
// processes in the group, each writing its pid to "{role}.pid" in its working directory once it
// is set up: "graceful", a server that needs about a second to shut down after SIGTERM and then
// writes "graceful.done"; "deaf", which ignores SIGTERM; "joiner", which tries to move itself
// into its parent's process group (the agent's) and runs on whatever came of it.
inline constexpr std::string_view kGroupMemberScript = R"(import os, signal, sys, time
role = sys.argv[1]
if role == "graceful":
    def shut_down(*_):
        time.sleep(1)
        open("graceful.done", "w").close()
        os._exit(0)
    signal.signal(signal.SIGTERM, shut_down)
elif role == "deaf":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
elif role == "joiner":
    try:
        os.setpgid(0, os.getpgid(os.getppid()))
    except OSError:
        pass
with open(role + ".pid", "w") as f:
    f.write(f"{os.getpid()}\n")
while True:
    time.sleep(600)
)";

// Kills what a failed check left running, so that no member outlives the test.
struct KillLeftMembers {
  std::vector<int> pids;
  ~KillLeftMembers() {
    for (int pid : pids) {
      if (!test::process_ended(pid)) ::kill(pid, SIGKILL);
    }
  }
};

// The agent stopped as its run mode stops it, checked as the stops below are.
class GroupEndToEnd : public ConvergeEndToEnd {
 protected:
  // The wrapper that runs the agent as a service whose manager's end is `notify_`.
  std::vector<std::string> as_service() const {
    return {"sh", "-c", "export NOTIFY_SOCKET=\"$0\"; exec \"$@\" --run-as-service",
            notify_.address()};
  }

  // Ctrl-C in a console run, SIGTERM to a service: the agent stops everything in order and
  // exits 0, in a console run within its grace (no forced exit).
  void stop_agent_in_order(test::ChildProcess& agent, bool service) {
    agent.send_signal(service ? SIGTERM : SIGINT);
    auto r = agent.wait(kWait);
    ASSERT_TRUE(r) << agent.err_so_far();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->err.find("forcing exit"), std::string::npos) << r->err;
    if (service) {
      std::string last;
      for (std::string m = notify_.next(); !m.empty(); m = notify_.next(100ms)) last = m;
      EXPECT_EQ(last, "STATUS=stopped\nEXIT_STATUS=0");
    }
  }

  test::NotifyReceiver notify_;
};

}  // namespace qel::e2e
