// The built agent's app convergence end to end (tests/agent/converge_fixture.h): it pulls,
// installs, starts, probes, reports, stops and reboots the apps the test server assigns.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "log/cut_text.h"
#include "rt/utf8.h"
#include "tests/agent/converge_fixture.h"

namespace qel {
namespace {

using namespace e2e;
using test::Reply;

// web: install and start scripts that need the secret, a text parameter, a command probe.
std::map<std::string, std::string> web_files(const std::string& version) {
  const std::string check = "test \"$(cat \"$TOKEN_FILE\")\" = s3cret || exit 7\n";
  return {{"app.config.v1.json",
           R"({"params": {"type": "object",
                       "properties": {"token": {"type": "string", "sensitive": true}}},
               "endpoints": {"http": {"port": 8080, "probe": {"command": "test -f started"}}}})"},
          {"install-web.cmd", check + "echo \"" + version + " $GREETING\" >> installs\n"},
          // A child in the background, which goes with the app's process group.
          {"start-web.cmd", check + "sleep 600 & echo $! > child\n" +
                                "echo $$ > pid; echo \"$GREETING\" > started; exec sleep 600\n"}};
}

// web's assignment at an app version.
std::string web(std::string_view version) {
  return R"({"name":"web","version":")" + std::string(version) +
         R"(","params":{"greeting":"hello","token":"secret://web-token"}})";
}

// A data directory named relative to the agent's working directory: the phases run in their
// app directories, and still open the parameter files whose paths they are given.
TEST_F(ConvergeEndToEnd, ARelativeDataDirectoryStillGivesAppsTheirParameterFiles) {
  server_.grpc().set_secrets({{"secret://web-token", "s3cret"}});
  ASSERT_NO_FATAL_FAILURE(publish("web:1", "web", "1", web_files("1")));
  server_.set_summary(summary(1, web("1")));
  relative_data_dir_ = true;
  auto agent = start_agent();
  ASSERT_TRUE(wait_for_report("web ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  EXPECT_TRUE(fs::exists(app_dir("web", "1") / "started"));
  stop_agent(*agent);
}

TEST_F(ConvergeEndToEnd, AssignedAppsRunReportAndFollowNewVersions) {
  server_.grpc().set_secrets({{"secret://web-token", "s3cret"}});
  ASSERT_NO_FATAL_FAILURE(publish("web:1", "web", "1", web_files("1")));
  ASSERT_NO_FATAL_FAILURE(publish("web:2", "web", "2", web_files("2")));
  publish("job", "job", "latest",
          {{"app.config.v1.json", "{}"}, {"install-job.cmd", "touch installed\n"}});
  publish("crash", "crash", "latest",
          {{"app.config.v1.json", "{}"},
           {"start-crash.cmd", "for i in 1 2 3 4; do echo \"crash line $i\" >&2; done; exit 2\n"}});
  publish("idle", "idle", "latest",
          {{"app.config.v1.json", "{}"},
           {"install-idle.cmd", "touch installed\n"},
           {"start-idle.cmd", "echo $$ > pid; exec sleep 600\n"}});
  const std::string others =
      R"({"name":"job"},{"name":"crash"},{"name":"idle","state":"stopped"})";
  server_.set_summary(summary(1, web("1") + "," + others));

  auto agent = start_agent();
  ASSERT_TRUE(wait_for_report("web ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  ASSERT_TRUE(wait_for_report("job completed  [] 0 v1")) << reports_text();
  ASSERT_TRUE(wait_for_report(
      "crash failed exit-error [app exited with code 2: crash line 2; crash line 3; crash line "
      "4] 2 v1"))
      << reports_text();
  ASSERT_TRUE(server_.grpc().wait_for_calls("ReportEndpointStatus", 1, kWait));
  const auto endpoint = server_.grpc()
                            .requests<agent::v1::ReportEndpointStatusRequest>(
                                "ReportEndpointStatus")
                            .front();
  EXPECT_EQ(endpoint.app() + " " + endpoint.endpoint() + " " + endpoint.status(),
            "web http ready");
  const auto web1 = app_dir("web", "1");
  const int first = pid_in(web1);
  const int first_child = pid_in(web1, "child");
  EXPECT_FALSE(test::process_ended(first_child));
  EXPECT_EQ(read_text(web1 / "installs"), "1 hello\n");
  EXPECT_EQ(read_text(web1 / "started"), "hello\n");
  EXPECT_TRUE(fs::exists(web1 / ".qel-params"));
  EXPECT_TRUE(fs::exists(app_dir("idle", "default") / "installed"));
  EXPECT_FALSE(fs::exists(app_dir("idle", "default") / "pid"));
  for (const auto& line : reports()) EXPECT_FALSE(line.starts_with("idle ")) << line;

  // A new version: web is stopped before the pass and starts again from its new artifact.
  server_.set_summary(summary(2, web("2") + "," + others));
  ASSERT_TRUE(wait_for_report("web ready  [] 0 v2")) << reports_text() << agent->err_so_far();
  EXPECT_TRUE(test::process_ended(first));
  EXPECT_TRUE(test::process_ended(first_child));
  EXPECT_FALSE(fs::exists(web1 / ".qel-params"));
  const auto web2 = app_dir("web", "2");
  const int second = pid_in(web2);
  EXPECT_FALSE(test::process_ended(second));
  EXPECT_EQ(read_text(web2 / "installs"), "2 hello\n");
  ASSERT_TRUE(wait_for_report("job completed  [] 0 v2")) << reports_text();
  ASSERT_TRUE(wait_for_report(
      "crash failed exit-error [app exited with code 2: crash line 2; crash line 3; crash line "
      "4] 2 v2"))
      << reports_text();

  // The same version again, over a new session: nothing is stopped, pulled or reported.
  const auto resolves = server_.grpc().calls("ResolveArtifact").size();
  const auto sent = reports().size();
  const auto connects = server_.grpc().calls("Connect").size();
  const auto beats = server_.grpc().calls("Heartbeat").size();
  server_.grpc().reply_once("Heartbeat", Reply::status(9, "unknown session"));
  ASSERT_TRUE(server_.grpc().wait_for_calls("Connect", connects + 1, kWait));
  ASSERT_TRUE(server_.grpc().wait_for_calls("Heartbeat", beats + 3, kWait));
  EXPECT_EQ(server_.grpc().calls("ResolveArtifact").size(), resolves);
  EXPECT_EQ(reports().size(), sent) << reports_text();
  EXPECT_FALSE(test::process_ended(second));
  EXPECT_EQ(pid_in(web2), second);

  // Ctrl-C: the agent stops its apps and ends cleanly.
  stop_agent(*agent);
  EXPECT_TRUE(test::process_ended(second));
  EXPECT_TRUE(test::process_ended(pid_in(web2, "child")));
  EXPECT_FALSE(fs::exists(web2 / ".qel-params"));
}

// No app file is written through a link below "apps": a link planted at an app's version
// directory fails its pull, and nothing is pulled or installed where the link points. The data
// directory and its "apps", moved to other disks with links, are used as they are.
TEST_F(ConvergeEndToEnd, NoAppFileIsWrittenThroughALinkBelowApps) {
  publish("job", "job", "latest",
          {{"app.config.v1.json", "{}"}, {"install-job.cmd", "touch installed\n"}});
  fs::create_directories(dir_ / "disk1");
  fs::create_directories(dir_ / "disk2/apps/job");
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "disk1", data_);
  fs::create_symlink(dir_ / "disk2/apps", dir_ / "disk1/apps");
  fs::create_symlink(dir_ / "outside", dir_ / "disk2/apps/job/default");
  server_.set_summary(summary(1, R"({"name":"job"})"));

  auto agent = start_agent();
  const std::string link = app_dir("job", "default").string();
  ASSERT_TRUE(wait_for_report("job failed install-failed [pull: create dir: " + link +
                              " is a symbolic link; payloads are never written through one] 0 v1"))
      << reports_text() << agent->err_so_far();
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));

  // The link gone, the next summary installs the app through the linked directories.
  fs::remove(dir_ / "disk2/apps/job/default");
  server_.set_summary(summary(2, R"({"name":"job"})"));
  ASSERT_TRUE(wait_for_report("job completed  [] 0 v2")) << reports_text() << agent->err_so_far();
  EXPECT_TRUE(fs::exists(dir_ / "disk2/apps/job/default/installed"));
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  stop_agent(*agent);
}

// Lines of 20,003 bytes, one in four of them not UTF-8 (30,003 bytes once each became U+FFFD),
// from an install phase and from the app's standard output and error: the console line, the
// captured record the server receives and the failure report's standard-error tail each keep
// valid UTF-8 of at most 16 KiB and name the length the app wrote.
TEST_F(ConvergeEndToEnd, ALongLineIsCutWithTheLengthTheAppWrote) {
  const std::string long_line =
      "long_line() { printf %s \"$1\"; i=0; while [ $i -lt 5000 ]; do printf '\\377abc'; "
      "i=$((i+1)); done; echo; }\n";
  ASSERT_NO_FATAL_FAILURE(publish("long", "long", "latest",
          {{"app.config.v1.json", "{}"},
           {"install-long.cmd", long_line + "long_line ins\n"},
           {"start-long.cmd", long_line + "long_line out; long_line err >&2; exit 3\n"}}));
  server_.set_summary(summary(1, R"({"name":"long"})"));
  auto agent = start_agent();
  const auto failure = [&]() -> std::optional<agent::v1::ReportAppStatusRequest> {
    for (const auto& r :
         server_.grpc().requests<agent::v1::ReportAppStatusRequest>("ReportAppStatus")) {
      if (r.status() == "failed") return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually_blocking([&] { return failure().has_value(); }, kWait))
      << reports_text() << agent->err_so_far();
  const std::string marker = " \u2026 [cut from 20003 bytes]";
  // A kept line: the start the app wrote (each bad byte a U+FFFD), then the marker.
  const auto check_kept = [&](std::string_view kept, std::string_view start) {
    EXPECT_LE(kept.size(), log::kMaxEventText);
    EXPECT_GT(kept.size(), log::kMaxEventText - 8);
    EXPECT_TRUE(rt::is_valid_utf8(kept));
    EXPECT_TRUE(kept.starts_with(std::string(start) + "\uFFFDabc\uFFFDabc")) << kept.substr(0, 20);
    EXPECT_TRUE(kept.ends_with(marker)) << kept.substr(kept.size() - marker.size() - 20);
  };

  const auto report = *failure();
  EXPECT_EQ(report.reason(), "exit-error");
  const std::string prefix = "app exited with code 3: ";
  ASSERT_TRUE(report.detail().starts_with(prefix)) << report.detail().substr(0, 40);
  {
    SCOPED_TRACE("the failure report's tail");
    check_kept(std::string_view(report.detail()).substr(prefix.size()), "err");
  }

  // The captured records, as the channel's log batches carry them.
  auto channel = server_.grpc().next_channel(kWait);
  ASSERT_TRUE(channel);
  std::map<std::string, std::string> records;
  while (records.size() < 3) {
    auto frame = channel->read<agent::v1::ClientFrame>();
    if (!frame) break;
    for (const auto& r : frame->log_batch().records()) {
      if (r.source() == "app/long") records[r.message().substr(0, 3)] = r.message();
    }
  }
  ASSERT_EQ(records.size(), 3u);
  for (const auto& [start, message] : records) {
    SCOPED_TRACE("the captured record of " + start);
    check_kept(message, start);
  }

  stop_agent(*agent);
  const std::string err = agent->err_so_far();
  for (const char* start : {"ins", "out", "err"}) {
    SCOPED_TRACE(std::string("the console line of ") + start);
    const auto at = err.find(std::string("app/long > ") + start);
    ASSERT_NE(at, std::string::npos) << err;
    const auto from = at + std::string("app/long > ").size();
    check_kept(std::string_view(err).substr(from, err.find('\n', from) - from), start);
  }
}

// An install that asks for a reboot on its first run and finishes on the next, and an app
// that records its pid.
std::map<std::string, std::string> boot_files() {
  return {{"app.config.v1.json", "{}"},
          {"install-boot.cmd",
           "if [ ! -e asked ]; then touch asked; shutdown /r /t 0 || exit 5; exit 0; fi\n"
           "touch installed\n"},
          {"start-boot.cmd", "echo $$ > pid; exec sleep 600\n"}};
}

TEST_F(ConvergeEndToEnd, AFakedRebootIsRecordedAndTheNextVersionFinishesTheInstall) {
  ASSERT_NO_FATAL_FAILURE(publish("boot", "boot", "latest", boot_files()));
  server_.set_summary(summary(1, R"({"name":"boot"})"));
  auto agent = start_agent();
  ASSERT_TRUE(wait_for_report("boot rebooting  [] 0 v1")) << reports_text() << agent->err_so_far();
  ASSERT_TRUE(eventually_blocking([&] { return read_text(reboots_) == "boot install\n"; }, kWait))
      << read_text(reboots_);
  const auto dir = app_dir("boot", "default");
  EXPECT_FALSE(fs::exists(dir / "installed"));

  server_.set_summary(summary(2, R"({"name":"boot"})"));
  ASSERT_TRUE(wait_for_report("boot ready  [] 0 v2")) << reports_text() << agent->err_so_far();
  const int pid = pid_in(dir);
  EXPECT_TRUE(fs::exists(dir / "installed"));
  EXPECT_EQ(read_text(reboots_), "boot install\n");
  for (const auto& line : reports()) EXPECT_FALSE(line.starts_with("boot ready  [] 0 v1")) << line;
  stop_agent(*agent);
  EXPECT_TRUE(test::process_ended(pid));
  EXPECT_EQ(doubles_.calls(), std::vector<std::string>{});
}

TEST_F(ConvergeEndToEnd, ARebootEndsTheAgentAndTheRestartedAgentFinishesTheInstall) {
  ASSERT_NO_FATAL_FAILURE(publish("boot", "boot", "latest", boot_files()));
  server_.set_summary(summary(1, R"({"name":"boot"})"));
  {
    auto agent = start_agent(false);
    auto r = agent->wait(kWait);
    ASSERT_TRUE(r) << agent->err_so_far();
    EXPECT_EQ(r->exit_code, 0) << r->err;
  }
  EXPECT_EQ(reports(), (std::vector<std::string>{"boot rebooting  [] 0 v1"}));
  EXPECT_EQ(doubles_.calls(), (std::vector<std::string>{"shutdown [-r] [now]"}));
  const auto dir = app_dir("boot", "default");
  EXPECT_FALSE(fs::exists(dir / "installed"));
  EXPECT_FALSE(fs::exists(dir / "pid"));

  auto agent = start_agent(false);
  ASSERT_TRUE(wait_for_report("boot ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  const int pid = pid_in(dir);
  EXPECT_TRUE(fs::exists(dir / "installed"));
  stop_agent(*agent);
  EXPECT_TRUE(test::process_ended(pid));
  EXPECT_EQ(doubles_.calls(), (std::vector<std::string>{"shutdown [-r] [now]"}));
}

// An app that records its pid and its background child's.
std::map<std::string, std::string> idle_files() {
  return {{"app.config.v1.json", "{}"},
          {"start-idle.cmd", "sleep 600 & echo $! > child\necho $$ > pid; exec sleep 600\n"}};
}

// An agent killed with SIGKILL stops nothing: the next run stops what it left running before
// its first pass, so no app runs twice and no install runs beside its own rerun.
TEST_F(ConvergeEndToEnd, WhatACrashedAgentLeftRunningIsStoppedByTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(publish("idle", "idle", "latest", idle_files()));
  // An install that hangs on its first run and finishes on the next.
  publish("slow", "slow", "latest",
          {{"app.config.v1.json", "{}"},
           {"install-slow.cmd",
            "if [ ! -e tried ]; then touch tried; sleep 600 & echo $! > install-child\n"
            "  echo $$ > install-pid; exec sleep 600; fi\ntouch installed\n"},
           {"start-slow.cmd", "echo $$ > pid; exec sleep 600\n"}});
  server_.set_summary(summary(1, R"({"name":"idle"})"));
  const auto idle = app_dir("idle", "default");
  const auto slow = app_dir("slow", "default");

  auto agent = start_agent();
  ASSERT_TRUE(wait_for_report("idle ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  const int first = pid_in(idle);
  const int first_child = pid_in(idle, "child");
  ASSERT_NO_FATAL_FAILURE(crash_agent(*agent));
  EXPECT_FALSE(test::process_ended(first));
  EXPECT_FALSE(test::process_ended(first_child));
  fs::remove(idle / "pid");

  // The next run stops the app's group before its pass, which then hangs in slow's install.
  server_.set_summary(summary(2, R"({"name":"idle"},{"name":"slow"})"));
  agent = start_agent();
  const int install = pid_in(slow, "install-pid");
  const int install_child = pid_in(slow, "install-child");
  EXPECT_TRUE(test::process_ended(first)) << agent->err_so_far();
  EXPECT_TRUE(test::process_ended(first_child));
  EXPECT_FALSE(fs::exists(idle / "pid"));
  ASSERT_NO_FATAL_FAILURE(crash_agent(*agent));
  EXPECT_FALSE(test::process_ended(install));

  // The install left hanging goes before its rerun.
  agent = start_agent();
  ASSERT_TRUE(wait_for_report("slow ready  [] 0 v2")) << reports_text() << agent->err_so_far();
  ASSERT_TRUE(wait_for_report("idle ready  [] 0 v2")) << reports_text();
  EXPECT_TRUE(test::process_ended(install));
  EXPECT_TRUE(test::process_ended(install_child));
  EXPECT_TRUE(fs::exists(slow / "installed"));
  const int second = pid_in(idle);
  EXPECT_NE(second, first);
  EXPECT_FALSE(test::process_ended(second));
  const auto log = agent->err_so_far();
  EXPECT_NE(log.find("stopping a process group an earlier run left running pid=" +
                     std::to_string(install) + " what=\"install phase of slow\""),
            std::string::npos)
      << log;
  stop_agent(*agent);
  EXPECT_TRUE(test::process_ended(second));
}

// The record names an app before its command runs: an agent killed in the app's first moments
// (here within its first-line window, as soon as it has written its pid and before it has
// printed anything) leaves it known, and the next run stops it before starting it again.
TEST_F(ConvergeEndToEnd, AnAppStartedJustBeforeACrashIsStoppedByTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(publish("idle", "idle", "latest", idle_files()));
  server_.set_summary(summary(1, R"({"name":"idle"})"));
  const auto idle = app_dir("idle", "default");
  auto agent = start_agent();
  const int first = pid_in(idle);
  ASSERT_NO_FATAL_FAILURE(crash_agent(*agent));
  const int first_child = pid_in(idle, "child");
  fs::remove(idle / "pid");

  agent = start_agent();
  ASSERT_TRUE(wait_for_report("idle ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  const auto log = agent->err_so_far();
  EXPECT_NE(log.find("stopping a process group an earlier run left running pid=" +
                     std::to_string(first) + " what=\"app idle\""),
            std::string::npos)
      << log;
  EXPECT_TRUE(test::process_ended(first));
  EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(first_child); }));
  const int second = pid_in(idle);
  EXPECT_NE(second, first);
  stop_agent(*agent);
  EXPECT_TRUE(test::process_ended(second));
  for (int pid : {first, first_child}) {
    if (!test::process_ended(pid)) ::kill(pid, SIGKILL);  // left by a failure above
  }
}

// The same for an install phase: killed in the phase's first moments (as soon as it has written
// its pid), the agent leaves the phase known, and the next run stops it before its first pass
// installs again, so that two installs of one app never run together. Each run of the phase
// notes any earlier one still alive.
TEST_F(ConvergeEndToEnd, AnInstallStartedJustBeforeACrashIsStoppedByTheNextRun) {
  publish("slow", "slow", "latest",
          {{"app.config.v1.json", "{}"},
           {"install-slow.cmd",
            "for old in $(cat install-pids 2>/dev/null); do\n"
            "  s=$(cut -d' ' -f3 /proc/$old/stat 2>/dev/null)\n"
            "  if [ -n \"$s\" ] && [ \"$s\" != Z ]; then echo $old >> overlapped; fi\n"
            "done\n"
            "echo $$ >> install-pids\n"
            "if [ ! -e tried ]; then touch tried; sleep 600 & echo $! > install-child\n"
            "  exec sleep 600; fi\ntouch installed\n"},
           {"start-slow.cmd", "echo $$ > pid; exec sleep 600\n"}});
  server_.set_summary(summary(1, R"({"name":"slow"})"));
  const auto slow = app_dir("slow", "default");
  auto agent = start_agent();
  const int first = pid_in(slow, "install-pids");
  ASSERT_NO_FATAL_FAILURE(crash_agent(*agent));
  const int first_child = pid_in(slow, "install-child");
  EXPECT_FALSE(test::process_ended(first));

  agent = start_agent();
  ASSERT_TRUE(wait_for_report("slow ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  const auto log = agent->err_so_far();
  EXPECT_NE(log.find("stopping a process group an earlier run left running pid=" +
                     std::to_string(first) + " what=\"install phase of slow\""),
            std::string::npos)
      << log;
  EXPECT_TRUE(test::process_ended(first));
  EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(first_child); }));
  EXPECT_TRUE(fs::exists(slow / "installed"));
  EXPECT_FALSE(fs::exists(slow / "overlapped")) << read_text(slow / "overlapped");
  stop_agent(*agent);
  for (int pid : {first, first_child}) {
    if (!test::process_ended(pid)) ::kill(pid, SIGKILL);  // left by a failure above
  }
}

// A stop within an app's first-line window takes the app's whole process group: a member that
// ignores SIGTERM goes with the app, whose own process ended at it.
TEST_F(ConvergeEndToEnd, AStopInAnAppsFirstMomentsTakesItsWholeGroup) {
  publish("deaf", "deaf", "latest",
          {{"app.config.v1.json", "{}"},
           {"start-deaf.cmd",
            "python3 -c 'import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
            "open(\"deaf\", \"w\").close(); time.sleep(600)' & echo $! > child\n"
            "echo $$ > pid; exec python3 -c 'import time; time.sleep(600)'\n"}});
  server_.set_summary(summary(1, R"({"name":"deaf"})"));
  const auto dir = app_dir("deaf", "default");
  auto agent = start_agent();
  const int pid = pid_in(dir);
  const int child = pid_in(dir, "child");
  ASSERT_TRUE(eventually_blocking([&] { return fs::exists(dir / "deaf"); }, kWait));
  stop_agent(*agent);
  EXPECT_TRUE(test::process_ended(pid));
  const bool ended = eventually_blocking([&] { return test::process_ended(child); });
  EXPECT_TRUE(ended) << "a member of the app's group outlived the agent's stop";
  if (!ended) ::kill(child, SIGKILL);
}

// The second stop signal forces the agent out while an app ignores its SIGTERM: the app's
// group is killed on the way, not left to run unsupervised.
TEST_F(ConvergeEndToEnd, AForcedExitTakesTheAppsWithIt) {
  publish("stubborn", "stubborn", "latest",
          {{"app.config.v1.json", "{}"},
           {"start-stubborn.cmd",
            "trap '' TERM; sleep 600 & echo $! > child\necho $$ > pid; exec sleep 600\n"}});
  server_.set_summary(summary(1, R"({"name":"stubborn"})"));
  auto agent = start_agent();
  ASSERT_TRUE(wait_for_report("stubborn ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  const auto dir = app_dir("stubborn", "default");
  const int pid = pid_in(dir);
  const int child = pid_in(dir, "child");
  agent->send_signal(SIGINT);
  ASSERT_TRUE(agent->wait_for_err("shutdown signal received", kWait)) << agent->err_so_far();
  agent->send_signal(SIGINT);
  auto r = agent->wait(kWait);
  ASSERT_TRUE(r) << agent->err_so_far();
  EXPECT_NE(r->err.find("second shutdown signal; forcing exit"), std::string::npos) << r->err;
  // Nothing the aborted agent left behind fails its exit (a sanitizer would say so here).
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(pid); }, kWait));
  EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(child); }, kWait));
}

// A data directory on a file system with no room for a copy of the agent (a tmpfs of 2 MiB in
// a private mount namespace): an app without an install command needs no shim at all, and one
// with a command finds the agent linked symbolically as its shutdown.
TEST_F(ConvergeEndToEnd, ADataDirectoryWithoutRoomForACopyOfTheAgentStillInstalls) {
  if (test::run_process({"unshare", "-m", "true"}).exit_code != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  ASSERT_NO_FATAL_FAILURE(publish("idle", "idle", "latest", idle_files()));
  publish("setup", "setup", "latest",
          {{"app.config.v1.json", "{}"},
           {"install-setup.cmd", "test -L \"$(command -v shutdown)\" || exit 9\n"},
           {"start-setup.cmd", "exec sleep 600\n"}});
  server_.set_summary(summary(1, R"({"name":"idle"},{"name":"setup"})"));
  fs::create_directories(data_);
  auto agent = start_agent(true, {"unshare", "-m", "sh", "-c",
                                  "mount -t tmpfs -o size=2m tmpfs \"$0\" && exec \"$@\"",
                                  data_.string()});
  ASSERT_TRUE(wait_for_report("idle ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  ASSERT_TRUE(wait_for_report("setup ready  [] 0 v1")) << reports_text();
  stop_agent(*agent);
}

// Whose group it is, and what stops it.
enum class GroupOf { App, InstallPhase, ProviderApp };
enum class GroupStoppedBy { NewSummaryVersion, CtrlC, ServiceSigterm, InstallTimeout };

struct GroupStopCase {
  const char* name;
  GroupOf group;
  GroupStoppedBy stop;
};
void PrintTo(const GroupStopCase& c, std::ostream* out) { *out << c.name; }

// App "g": a group led by a shell that runs the graceful server without `exec` (a provider
// app's leader is the test provider, the server in the background), with a deaf member.
std::map<std::string, std::string> graceful_group_files(const GroupStopCase& c) {
  const std::string members = "python3 member.py deaf &\necho $$ > leader.pid\n";
  const std::string foreground = members + "python3 member.py graceful\necho ended\n";
  std::map<std::string, std::string> files = {{"member.py", std::string(kGroupMemberScript)},
                                              {"app.config.v1.json", "{}"}};
  switch (c.group) {
    case GroupOf::App:
      files["start-g.cmd"] = foreground;
      break;
    case GroupOf::InstallPhase:
      files["install-g.cmd"] = foreground;
      if (c.stop == GroupStoppedBy::InstallTimeout) {
        files["app.config.v1.json"] = R"({"install": {"timeout": "10s"}})";
      }
      break;
    case GroupOf::ProviderApp:
      files["start-g.cmd"] = members + "python3 member.py graceful &\nexec '" +
                             std::string(QEL_TEST_PROVIDER_BIN) + "' n-1=p-1\n";
      break;
  }
  return files;
}

class GroupStopEndToEnd : public GroupEndToEnd,
                          public ::testing::WithParamInterface<GroupStopCase> {};

// A stop (a new summary version, the agent's Ctrl-C or its service's SIGTERM, an install
// phase's time limit, a provider app's "provider.stop") gives every process of the group its
// grace: the server, though its shell ended at SIGTERM at once (or its provider at
// "provider.stop"), finishes its shutdown; the deaf member is gone when the grace ends, and the
// stop still ends.
TEST_P(GroupStopEndToEnd, EveryProcessOfTheGroupGetsTheGrace) {
  const auto& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(publish("g:1", "g", "1", graceful_group_files(c)));
  server_.set_summary(summary(1, R"({"name":"g","version":"1"})"));
  const bool service = c.stop == GroupStoppedBy::ServiceSigterm;
  auto agent = service ? start_agent(true, as_service()) : start_agent();
  const auto dir = app_dir("g", "1");
  std::vector<int> group;
  for (const char* role : {"leader", "graceful", "deaf"}) {
    group.push_back(pid_in(dir, std::string(role) + ".pid"));
  }
  KillLeftMembers left{group};
  if (c.group != GroupOf::InstallPhase) {
    ASSERT_TRUE(wait_for_report("g ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  }

  switch (c.stop) {
    case GroupStoppedBy::NewSummaryVersion:
      // Version 1 is stopped before the pass that starts version 2.
      ASSERT_NO_FATAL_FAILURE(publish("g:2", "g", "2", graceful_group_files(c)));
      server_.set_summary(summary(2, R"({"name":"g","version":"2"})"));
      ASSERT_TRUE(wait_for_report("g ready  [] 0 v2")) << reports_text() << agent->err_so_far();
      for (const char* role : {"leader", "graceful", "deaf"}) {
        left.pids.push_back(pid_in(app_dir("g", "2"), std::string(role) + ".pid"));
      }
      break;
    case GroupStoppedBy::CtrlC:
    case GroupStoppedBy::ServiceSigterm:
      ASSERT_NO_FATAL_FAILURE(stop_agent_in_order(*agent, service));
      break;
    case GroupStoppedBy::InstallTimeout:
      ASSERT_TRUE(
          wait_for_report("g failed install-failed [install: install phase timed out] 0 v1"))
          << reports_text() << agent->err_so_far();
      break;
  }
  EXPECT_TRUE(fs::exists(dir / "graceful.done"))
      << "the server was killed before its shutdown was done\n"
      << agent->err_so_far();
  for (int pid : group) {
    EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(pid); })) << pid;
  }
  if (c.stop == GroupStoppedBy::NewSummaryVersion || c.stop == GroupStoppedBy::InstallTimeout) {
    ASSERT_NO_FATAL_FAILURE(stop_agent_in_order(*agent, false));
  }
}

constexpr GroupStopCase kGroupStopCases[] = {
    {"AppByANewSummaryVersion", GroupOf::App, GroupStoppedBy::NewSummaryVersion},
    {"AppByCtrlC", GroupOf::App, GroupStoppedBy::CtrlC},
    {"AppByTheServicesSigterm", GroupOf::App, GroupStoppedBy::ServiceSigterm},
    {"InstallPhaseByCtrlC", GroupOf::InstallPhase, GroupStoppedBy::CtrlC},
    {"InstallPhaseByItsTimeLimit", GroupOf::InstallPhase, GroupStoppedBy::InstallTimeout},
    {"ProviderAppByCtrlC", GroupOf::ProviderApp, GroupStoppedBy::CtrlC},
};
INSTANTIATE_TEST_SUITE_P(Stops, GroupStopEndToEnd, ::testing::ValuesIn(kGroupStopCases),
                         [](const auto& info) { return std::string(info.param.name); });
// The phase whose main process is the joiner: "start" (an app) or "install".
struct GroupLeaveCase {
  const char* name;
  const char* phase;
};
void PrintTo(const GroupLeaveCase& c, std::ostream* out) { *out << c.name; }

class GroupLeaveEndToEnd : public GroupEndToEnd,
                           public ::testing::WithParamInterface<GroupLeaveCase> {};

// An app's or install phase's main process that tries to join the agent's process group stays
// in its own (the setpgid fails and it runs on): Ctrl-C stops it, and the agent exits 0 within
// its grace, leaving nothing of it running.
TEST_P(GroupLeaveEndToEnd, AProcessThatTriesToJoinTheAgentsGroupStillGoesWithTheStop) {
  const auto& c = GetParam();
  const std::string phase = c.phase;
  ASSERT_NO_FATAL_FAILURE(publish("g", "g", "latest",
                                  {{"member.py", std::string(kGroupMemberScript)},
                                   {"app.config.v1.json", "{}"},
                                   {phase + "-g.cmd", "exec python3 member.py joiner\n"}}));
  server_.set_summary(summary(1, R"({"name":"g"})"));
  auto agent = start_agent();
  const int joiner = pid_in(app_dir("g", "default"), "joiner.pid");
  KillLeftMembers left{{joiner}};
  EXPECT_EQ(::getpgid(joiner), joiner) << "the " << phase << " phase left its process group";
  if (phase == "start") {
    ASSERT_TRUE(wait_for_report("g ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  }
  ASSERT_NO_FATAL_FAILURE(stop_agent_in_order(*agent, false));
  EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(joiner); }))
      << "the " << phase << " phase's process outlived the agent";
}

constexpr GroupLeaveCase kGroupLeaveCases[] = {{"App", "start"}, {"InstallPhase", "install"}};
INSTANTIATE_TEST_SUITE_P(Stops, GroupLeaveEndToEnd, ::testing::ValuesIn(kGroupLeaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
