// The built agent's orderly stop, as a console run (Ctrl-C) and as a service (SIGTERM), when
// what it would wait on does not answer: the stop ends once the apps are down.
#include <gtest/gtest.h>

#include <signal.h>

#include "agent/apps/running_groups.h"
#include "rt/fs.h"
#include "tests/agent/converge_fixture.h"
#include "tests/support/freezer.h"

namespace qel {
namespace {

using namespace e2e;

// How the agent runs, and so what stops it.
enum class RunMode { Console, Service };
void PrintTo(RunMode mode, std::ostream* out) {
  *out << (mode == RunMode::Console ? "Console" : "Service");
}

class OrderlyStop : public GroupEndToEnd, public ::testing::WithParamInterface<RunMode> {
 protected:
  bool service() const { return GetParam() == RunMode::Service; }

  // The agent with the stalling disk loaded (tests/tools/stall_record_fsync.c): each flush of
  // its record of process groups sleeps 30 s while `trigger` exists.
  std::unique_ptr<test::ChildProcess> start_stalling_agent(const fs::path& trigger) {
    // The shim comes ahead of a sanitizer's runtime, which would otherwise refuse to start.
    std::string asan = "verify_asan_link_order=0";
    if (const char* own = std::getenv("ASAN_OPTIONS"); own != nullptr && *own != '\0') {
      asan = std::string(own) + ":" + asan;
    }
    std::vector<std::string> wrapper = {"env", std::string("LD_PRELOAD=") + QEL_STALL_RECORD_FSYNC,
                                        "QEL_TEST_STALL_TRIGGER=" + trigger.string(),
                                        "ASAN_OPTIONS=" + asan};
    if (service()) std::ranges::copy(as_service(), std::back_inserter(wrapper));
    return start_agent(true, wrapper);
  }

  // The end of a stalling agent's stop, which must not wait for the stall: exit 0, and in a
  // console run no forced exit. None (a failure) when it waited; the agent is then killed.
  static std::optional<test::ProcessResult> wait_for_stop_under_stall(test::ChildProcess& agent) {
    // Well under the stall: only a stop that waits for the disk misses it.
    auto r = agent.wait(20s);
    if (!r) {
      ADD_FAILURE() << "the stop waited for the disk\n" << agent.err_so_far();
      agent.send_signal(SIGKILL);
      return std::nullopt;
    }
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->err.find("forcing exit"), std::string::npos) << r->err;
    return r;
  }
};

// The pids the record of running groups in `data` names.
std::vector<int> recorded_pids(const fs::path& data) {
  std::vector<int> pids;
  auto bytes = rt::read_file(data / agent::kGroupRecordFileName);
  if (!bytes) return pids;
  if (auto record = agent::decode_group_record(*bytes)) {
    for (const auto& group : record->groups) pids.push_back(group.pid);
  }
  return pids;
}

// The app "a", whose process writes its pid and sleeps.
std::map<std::string, std::string> sleeper_files() {
  return {{"app.config.v1.json", "{}"}, {"start-a.cmd", "echo $$ > pid; exec sleep 600\n"}};
}

// The record's disk stops answering just as the stop begins: the stop writes that each app
// has ended, and never waits for that write. The agent exits 0 as soon as its apps are down
// (in a console run within its grace, without a forced exit), and the next run, which finds
// the record still naming the stopped app, starts it again.
TEST_P(OrderlyStop, AStalledRecordWriteNeverHoldsTheStop) {
  ASSERT_NO_FATAL_FAILURE(publish("a", "a", "latest", sleeper_files()));
  server_.set_summary(summary(1, R"({"name":"a"})"));
  const auto trigger = dir_ / "stall";
  auto agent = start_stalling_agent(trigger);
  ASSERT_TRUE(wait_for_report("a ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  const int app = pid_in(app_dir("a", "default"));
  KillLeftMembers left{{app}};

  std::ofstream(trigger).close();
  agent->send_signal(service() ? SIGTERM : SIGINT);
  ASSERT_TRUE(eventually_blocking([&] { return fs::exists(trigger.string() + ".stalled"); }, kWait))
      << agent->err_so_far();
  auto r = wait_for_stop_under_stall(*agent);
  if (!r) return;
  EXPECT_NE(r->err.find("app stopped"), std::string::npos) << r->err;
  EXPECT_TRUE(test::process_ended(app));
  if (service()) {
    std::string last;
    for (std::string m = notify_.next(); !m.empty(); m = notify_.next(100ms)) last = m;
    EXPECT_EQ(last, "STATUS=stopped\nEXIT_STATUS=0");
  }

  // The write that would have taken the app out was left unfinished.
  EXPECT_EQ(recorded_pids(data_), std::vector<int>{app});

  fs::remove(trigger);
  auto again = start_agent();
  ASSERT_TRUE(eventually_blocking([&] { return std::ranges::count(reports(), "a ready  [] 0 v1") == 2; },
                                  kWait))
      << reports_text() << again->err_so_far();
  left.pids.push_back(pid_in(app_dir("a", "default")));
  ASSERT_NO_FATAL_FAILURE(stop_agent_in_order(*again, false));
}

// The record's first write, made as the agent starts, meets a disk that does not answer: a
// stop meanwhile still ends the agent at once (exit 0; in a console run without a forced exit).
TEST_P(OrderlyStop, AStalledFirstRecordWriteNeverHoldsTheStop) {
  const auto trigger = dir_ / "stall";
  std::ofstream(trigger).close();
  auto agent = start_stalling_agent(trigger);
  ASSERT_TRUE(eventually_blocking([&] { return fs::exists(trigger.string() + ".stalled"); }, kWait))
      << agent->err_so_far();
  agent->send_signal(service() ? SIGTERM : SIGINT);
  auto r = wait_for_stop_under_stall(*agent);
  if (!r) return;
  EXPECT_EQ(server_.grpc().calls("Connect").size(), 0u) << r->err;
}

// An app's process that SIGKILL cannot end (frozen, as in uninterruptible sleep on a dead
// mount) holds the stop for its grace and a few seconds more, not for ever: the agent logs
// that the stop failed, keeps the app's group in its record for the next run, and exits 0 (in a
// console run within its grace, without a forced exit).
TEST_P(OrderlyStop, AnAppThatSigkillCannotEndHoldsTheStopOnlyForABoundedTime) {
  test::Freezer freezer;
  if (!freezer.why_not().empty()) GTEST_SKIP() << freezer.why_not();
  ASSERT_NO_FATAL_FAILURE(publish("a", "a", "latest", sleeper_files()));
  server_.set_summary(summary(1, R"({"name":"a"})"));
  auto agent = service() ? start_agent(true, as_service()) : start_agent();
  ASSERT_TRUE(wait_for_report("a ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  const int app = pid_in(app_dir("a", "default"));
  KillLeftMembers left{{app}};
  ASSERT_TRUE(freezer.freeze(app));

  ASSERT_NO_FATAL_FAILURE(stop_agent_in_order(*agent, service()));
  const auto log = agent->err_so_far();
  EXPECT_NE(log.find("stop failed app=a error=\"wait for app: still running 3 s after SIGKILL\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("app stopped"), std::string::npos) << log;
  EXPECT_EQ(recorded_pids(data_), std::vector<int>{app});
  freezer.thaw();
  EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(app); }));
}

INSTANTIATE_TEST_SUITE_P(Stops, OrderlyStop, ::testing::Values(RunMode::Console, RunMode::Service),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// A new summary version meets the earlier version's app frozen: its stop fails after the bound,
// and the converge loop goes on to start the new version.
TEST_F(GroupEndToEnd, ANewVersionStartsThoughTheEarlierOnesAppCouldNotBeStopped) {
  test::Freezer freezer;
  if (!freezer.why_not().empty()) GTEST_SKIP() << freezer.why_not();
  ASSERT_NO_FATAL_FAILURE(publish("a:1", "a", "1", sleeper_files()));
  server_.set_summary(summary(1, R"({"name":"a","version":"1"})"));
  auto agent = start_agent();
  ASSERT_TRUE(wait_for_report("a ready  [] 0 v1")) << reports_text() << agent->err_so_far();
  const int first = pid_in(app_dir("a", "1"));
  KillLeftMembers left{{first}};
  ASSERT_TRUE(freezer.freeze(first));

  ASSERT_NO_FATAL_FAILURE(publish("a:2", "a", "2", sleeper_files()));
  server_.set_summary(summary(2, R"({"name":"a","version":"2"})"));
  ASSERT_TRUE(wait_for_report("a ready  [] 0 v2")) << reports_text() << agent->err_so_far();
  left.pids.push_back(pid_in(app_dir("a", "2")));
  EXPECT_NE(agent->err_so_far().find("stop failed app=a error=\"wait for app: still running 3 s "
                                     "after SIGKILL\""),
            std::string::npos)
      << agent->err_so_far();
  freezer.thaw();
  EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(first); }));
  ASSERT_NO_FATAL_FAILURE(stop_agent_in_order(*agent, false));
}

}  // namespace
}  // namespace qel
