// The built agent stopped with Ctrl-C while an app it starts has printed nothing yet: the
// start's wait for the app's first line gives way to the stop, the app's SIGTERM handler runs,
// the agent exits 0 and the app is never reported ready.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "proto/agent.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/command_doubles.h"
#include "tests/support/local_server.h"
#include "tests/support/proc_state.h"
#include "tests/support/registry/published_apps.h"
#include "tests/support/temp_dir.h"

namespace qel::first_line_stop_e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kAgentWait = 60s;

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where in the agent's log the first line holding all of `words` begins; npos: none does.
std::size_t line_with(const std::string& log, std::initializer_list<std::string_view> words) {
  std::size_t at = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line); at += line.size() + 1) {
    bool all = true;
    for (auto word : words) all = all && line.find(word) != std::string::npos;
    if (all) return at;
  }
  return std::string::npos;
}

TEST(FirstLineStopEndToEnd, CtrlCInAnAppsFirstLineWindowStopsItAtOnceAndNeverReportsIt) {
  test::CommandDoubles doubles{test::CommandDoubles::Path::First};
  doubles.install("shutdown", 0);
  test::PublishedApps apps;
  test::LocalServer server({.registry_port = apps.port()});
  apps.serve(server.grpc());
  // Silent on standard output until its SIGTERM, which it answers by writing a file.
  auto published = apps.publish_files(
      "quiet", "quiet", "latest",
      {{"app.config.v1.json", "{}"},
       {"start-quiet.cmd",
        "on_term() { echo term > got-term; exit 0; }\ntrap on_term TERM\n"
        "echo $$ > pid\necho quiet waits for its stop >&2\nwhile :; do sleep 0.1; done\n"}});
  ASSERT_TRUE(published.has_value()) << published.error().message();
  server.set_summary(
      R"({"version":1,"pool":"local","node_name":"node-1","apps":[{"name":"quiet"}]})");

  test::TempDir dir;
  const auto data = dir / "data";
  const auto app_dir = data / "apps" / "quiet" / "default";
  test::ChildProcess::Options options;
  for (const char* name : {"QEL_AGENT_NO_OS_DNS", "QEL_AGENT_NO_POOL_LOOPBACK", "QEL_AGENT_TOKEN",
                           "XDG_STATE_HOME", "NOTIFY_SOCKET", "QEL_REBOOT_REQUEST"}) {
    options.env[name] = std::nullopt;
  }
  options.env["HOME"] = dir.path().string();
  options.env["QEL_CACHE_DIR"] = (dir / "cache").string();
  options.env["PATH"] = std::getenv("PATH");  // the doubles first
  options.env["QEL_REBOOT_EXEC"] = "fake:" + (dir / "reboots").string();
  test::ChildProcess agent({test::agent_binary().string(), "--server", server.url(), "--data-dir",
                            data.string(), "--dns-bind", "127.0.0.1:0", "--log-no-color",
                            "--log-level", "debug", "--token", "pool-token"},
                           options);

  // Logged once the app's spawn is done: the stop meets its start in the window, not before
  // its command ran.
  ASSERT_TRUE(agent.wait_for_err("quiet waits for its stop", kAgentWait)) << agent.err_so_far();
  const int pid = std::atoi(contents(app_dir / "pid").c_str());
  agent.send_signal(SIGINT);
  auto r = agent.wait(kAgentWait);
  ASSERT_TRUE(r) << agent.err_so_far();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(contents(app_dir / "got-term"), "term\n");
  EXPECT_TRUE(test::process_ended(pid));

  const auto signalled = line_with(r->err, {"shutdown signal received"});
  ASSERT_NE(signalled, std::string::npos) << r->err;
  const auto ready = line_with(r->err, {"app ready reported", "quiet"});
  if (ready < signalled) {
    GTEST_SKIP() << "the stop came after the app's first-line window had run out";
  }
  EXPECT_EQ(ready, std::string::npos) << "ready after the stop:\n" << r->err;
  for (const auto& report :
       server.grpc().requests<agent::v1::ReportAppStatusRequest>("ReportAppStatus")) {
    EXPECT_NE(report.status(), "ready") << report.app();
  }
}

}  // namespace qel::first_line_stop_e2e
