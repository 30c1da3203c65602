// A stop that comes while an app's start waits for its first line of output: the wait gives
// way at once, the app gets its SIGTERM and grace there and then, and it is never reported
// ready. Real shell apps, their reports sent to the gRPC test server.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent/apps/app_dir.h"
#include "agent/apps/app_supervisor.h"
#include "app/params/param_map.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "tests/support/agent_server.h"
#include "tests/support/eventually.h"
#include "tests/support/log_recorder.h"
#include "tests/support/proc_state.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace qel::agent::first_line_stop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rt::testing::eventually_blocking;

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FirstLineWindowStop : public ::testing::Test {
 protected:
  FirstLineWindowStop() {
    auto summary = std::make_shared<NodeSummary>();
    summary->version = 3;
    summary->node_id = "node-1";
    pass.summary = summary;
    node.client = AgentServiceClient(server.channel(), ProofSigner(test::signing_key(3)), "node-1");
    node.data_dir = dir.path();
    node.plugin_hub = PluginHub::create(runtime.executor());
    node.endpoint_store = EndpointStore::create();
    // The pass's reports on a client that the stop does not end: a "ready" sent after the stop
    // reaches the server, and shows.
    pass.reports = AppReporter(node.client, summary->node_id, summary->version);
    pass.stop = stop;
    // Far longer than the test waits for the start to end: only the stop can end it in time.
    waits.first_line = 10min;
    // The apps end at SIGTERM; a loaded machine never runs out of this before they do.
    waits.kill_grace = 10s;
  }
  ~FirstLineWindowStop() override {
    if (supervisor) runtime.block_on(supervisor->stop_all());
  }

  // The app whose start command is this shell text.
  PassApp prepare(const std::string& name, const std::string& script) {
    PassApp p;
    p.assignment.name = name;
    p.name = name;
    p.version = "default";
    p.app_dir = app_dir_for(dir.path(), name, "default");
    fs::create_directories(p.app_dir.path());
    auto parsed =
        app::parse_app_config(R"({"start": {"command": ["sh", "-c", ")" + script + R"("]}})");
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (parsed) p.config = std::move(*parsed);
    p.params = app::build_param_map(p.assignment.params, p.config.params);
    return p;
  }

  std::vector<std::string> stdout_lines_of(const std::string& app) const {
    std::vector<std::string> out;
    for (const auto& e : logs.events()) {
      if (e.fields.count("app") && e.fields.at("app") == app && e.fields.count("stream") &&
          e.fields.at("stream") == "stdout") {
        out.push_back(e.message);
      }
    }
    return out;
  }

  test::LogRecorder logs{"qel_agent=debug"};
  test::AgentTestServer server;
  rt::Runtime runtime{2};
  test::TempDir dir;
  rt::CancellationToken stop;
  NodeServices node;
  AppWaits waits;
  PassContext pass;
  std::optional<AppSupervisor> supervisor;  // last: its apps go before what they use
};

// The app writes its pid and a line on standard error once it runs, and no line feed on
// standard output before its SIGTERM; what it printed before the stop and what its handler
// prints are logged as one line.
TEST_F(FirstLineWindowStop, TheStartEndsStoppedAndTheAppGetsItsSigtermAtOnce) {
  const struct {
    const char* name;
    const char* before;   // printed before the stop, without a line feed
    const char* at_term;  // printed by its SIGTERM handler
    std::vector<std::string> lines;
  } cases[] = {
      {"silent", "", "", {}},
      {"partial", "printf partial; ", "echo ' line'; ", {"partial line"}},
  };
  supervisor.emplace(PassInputs{.node = node}, waits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop = rt::CancellationToken();
    pass.stop = stop;
    auto p = prepare(c.name, std::string("on_term() { ") + c.at_term +
                                 "echo term > got-term; exit 0; }; trap on_term TERM; " + c.before +
                                 "echo $$ > pid; echo waiting " + c.name +
                                 " >&2; while :; do sleep 0.1; done");
    const auto app_dir = p.app_dir.path();
    auto task = rt::spawn(runtime.executor(), supervisor->start(std::move(p), pass));
    // Logged once the spawn is done (standard error is pumped from then on): the stop meets
    // the start in the window, not before the command ran.
    ASSERT_TRUE(logs.wait_for(std::string("waiting ") + c.name));
    const int pid = std::atoi(text_of(app_dir / "pid").c_str());
    stop.cancel();
    const bool ended = eventually_blocking([&] { return task.is_finished(); });
    EXPECT_TRUE(ended) << "the start waited on for the app's first line after the stop";
    if (!ended) ::kill(-pid, SIGKILL);  // its output closes: the window ends
    auto outcome = runtime.block_on(task.join());
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().detail;
    EXPECT_EQ(**outcome, StartOutcome::Stopped);
    EXPECT_EQ(text_of(app_dir / "got-term"), "term\n");
    EXPECT_TRUE(test::process_ended(pid));
    EXPECT_FALSE(fs::exists(app_dir / ".qel-params"));
    EXPECT_TRUE(
        eventually_blocking([&] { return stdout_lines_of(c.name).size() >= c.lines.size(); }));
    EXPECT_EQ(stdout_lines_of(c.name), c.lines);
  }
  EXPECT_EQ(server.calls("ReportAppStatus").size(), 0u);
  EXPECT_EQ(logs.count("app ready reported"), 0u);
}

}  // namespace qel::agent::first_line_stop_test
