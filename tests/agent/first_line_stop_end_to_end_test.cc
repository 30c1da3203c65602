// The built agent stopped with Ctrl-C while an app it starts has printed nothing yet: the
// start's wait for the app's first line gives way to the stop, the app's SIGTERM handler runs,
// the agent exits 0 and the app is never reported ready.
#include <gtest/gtest.h>

#include <signal.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/agent/converge_fixture.h"

namespace qel {
namespace {

using namespace e2e;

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

TEST_F(ConvergeEndToEnd, CtrlCInAnAppsFirstLineWindowStopsItAtOnceAndNeverReportsIt) {
  // Silent on standard output until its SIGTERM, which it answers by writing a file.
  ASSERT_NO_FATAL_FAILURE(publish(
      "quiet", "quiet", "latest",
      {{"app.config.v1.json", "{}"},
       {"start-quiet.cmd",
        "on_term() { echo term > got-term; exit 0; }\ntrap on_term TERM\n"
        "echo $$ > pid\necho quiet waits for its stop >&2\nwhile :; do sleep 0.1; done\n"}}));
  server_.set_summary(summary(1, R"({"name":"quiet"})"));
  auto agent = start_agent(true, {}, {"--log-level", "debug"});
  const auto dir = app_dir("quiet", "default");

  // Logged once the app's spawn is done: the stop meets its start in the window, not before
  // its command ran.
  ASSERT_TRUE(agent->wait_for_err("quiet waits for its stop", kWait)) << agent->err_so_far();
  const int pid = pid_in(dir);
  agent->send_signal(SIGINT);
  auto r = agent->wait(kWait);
  ASSERT_TRUE(r) << agent->err_so_far();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(read_text(dir / "got-term"), "term\n");
  EXPECT_TRUE(test::process_ended(pid));

  const auto signalled = line_with(r->err, {"shutdown signal received"});
  ASSERT_NE(signalled, std::string::npos) << r->err;
  const auto ready = line_with(r->err, {"app ready reported", "quiet"});
  if (ready < signalled) {
    GTEST_SKIP() << "the stop came after the app's first-line window had run out";
  }
  EXPECT_EQ(ready, std::string::npos) << "ready after the stop:\n" << r->err;
  for (const auto& report :
       server_.grpc().requests<agent::v1::ReportAppStatusRequest>("ReportAppStatus")) {
    EXPECT_NE(report.status(), "ready") << report.app();
  }
}

}  // namespace
}  // namespace qel
