// The app supervisor's start, stop and exit sweep: real shell apps started, watched and
// stopped, their reports sent to the gRPC test server.
#include "agent/apps/app_supervisor.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>

#include <fstream>
#include <thread>

#include "agent/apps/app_dir.h"
#include "agent/apps/app_output.h"
#include "agent/apps/secrets.h"
#include "app/params/param_map.h"
#include "log/cut_text.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "tests/support/agent_server.h"
#include "tests/support/eventually.h"
#include "tests/support/log_recorder.h"
#include "tests/support/ports.h"
#include "tests/support/proc_state.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {

// The supervisor's running apps, in start order: the tests look at them and may drop records.
struct AppSupervisorTestAccess {
  static std::vector<RunningApp>& running(AppSupervisor& supervisor) { return supervisor.running_; }
};

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rt::testing::eventually_blocking;

constexpr const char* kHello = R"({"jsonrpc":"2.0","method":"provider.hello"})";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "app status reason detail exit_code version" of one ReportAppStatus.
std::string describe(const v1::ReportAppStatusRequest& r) {
  return r.app() + " " + r.status() + " " + r.reason() + " [" + r.detail() + "] " +
         std::to_string(r.exit_code()) + " v" + std::to_string(r.summary_version());
}

// "reason [detail]" of a failed start.
std::string describe(const AppFailure& f) {
  return std::string(failure_reason_name(f.reason)) + " [" + f.detail + "]";
}

class AppSupervisorTest : public ::testing::Test {
 protected:
  AppSupervisorTest() {
    auto summary = std::make_shared<NodeSummary>();
    summary->version = 7;
    summary->node_id = "node-1";
    summary->pool_id = "pool-9";
    summary->server_url = "https://qel.example";
    pass.summary = summary;
    // Long enough that a loaded machine never runs out of them where the test expects none
    // to pass; short enough for the cases that wait them out.
    waits.provider_stop = 2s;
    waits.kill_grace = 2s;
    node.client = AgentServiceClient(server.channel(), ProofSigner(test::signing_key(7)), "node-1");
    node.data_dir = dir.path();
    node.plugin_hub = hub;
    node.endpoint_store = store;
    pass.reports = AppReporter(node.client, summary->node_id, summary->version);
  }
  ~AppSupervisorTest() override { stop(); }

  // An app directory, and the app with `config` as its configuration and its parameters'
  // records as the pass builds them.
  PassApp prepare(const std::string& name, const std::string& config,
                  std::map<std::string, std::string> params = {}) {
    PassApp p;
    p.assignment.name = name;
    p.assignment.params = std::move(params);
    p.name = name;
    p.digest = "sha256:" + std::string(64, 'a');
    p.version = "default";
    p.app_dir = app_dir_for(dir.path(), name, "default");
    fs::create_directories(p.app_dir.path());
    auto parsed = app::parse_app_config(config);
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (parsed) p.config = std::move(*parsed);
    p.params = app::build_param_map(p.assignment.params, p.config.params);
    return p;
  }
  // A configuration whose start command is this shell text.
  static std::string shell_app(const std::string& script, const std::string& more = "") {
    std::string quoted;
    for (char c : script) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return R"({"start": {"command": ")" + quoted + "\"}" + more + "}";
  }

  // Made at first use, with the waits the test has set by then.
  AppSupervisor& supervisor() {
    if (!supervisor_) supervisor_.emplace(PassInputs{.node = node}, waits);
    return *supervisor_;
  }
  std::vector<RunningApp>& running() { return AppSupervisorTestAccess::running(supervisor()); }

  StartResult start(PassApp p) { return runtime.block_on(supervisor().start(std::move(p), pass)); }

  // Starts the app, which must run; the supervisor keeps it for the test's end.
  RunningApp& started(PassApp p) {
    if (start(std::move(p)) != StartOutcome::Running) {
      ADD_FAILURE() << "not running: " << reports_text();
      std::abort();
    }
    return running().back();
  }

  void stop() { runtime.block_on(supervisor().stop_all()); }

  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests<v1::ReportAppStatusRequest>("ReportAppStatus")) {
      out.push_back(describe(r));
    }
    return out;
  }
  std::string reports_text() const {
    std::string out;
    for (const auto& r : reports()) out += r + "\n";
    return out;
  }

  // The pid an app wrote into a file of its directory.
  int pid_in(const fs::path& file) {
    EXPECT_TRUE(eventually_blocking([&] { return !read_text(file).empty(); })) << file;
    return std::atoi(read_text(file).c_str());
  }

  std::optional<test::LoggedEvent> last_event(std::string_view message) const {
    std::optional<test::LoggedEvent> found;
    for (auto& e : logs.events()) {
      if (e.message == message) found = e;
    }
    return found;
  }

  // Opens a channel: the hub's first messages are put into `frames` and marked announced.
  void open_channel() {
    auto attached = hub->set_sender(outbound_tx);
    runtime.block_on(announce_first_messages(hub, outbound_tx, std::move(attached.first_messages)));
  }

  test::LogRecorder logs{"qel_agent=debug"};
  test::AgentTestServer server;
  rt::Runtime runtime{2};
  test::TempDir dir;
  std::shared_ptr<EndpointStore> store = EndpointStore::create();
  std::shared_ptr<PluginHub> hub = PluginHub::create(runtime.executor());
  std::pair<OutboundSender, rt::QueueReceiver<v1::ClientFrame>> outbound =
      rt::queue_channel<v1::ClientFrame>(64);
  OutboundSender& outbound_tx = outbound.first;
  rt::QueueReceiver<v1::ClientFrame>& frames = outbound.second;
  NodeServices node;
  AppWaits waits;
  PassContext pass;
  std::optional<AppSupervisor> supervisor_;  // last: its apps go before what they use
};

// A start that ends in a state reports it; a failed one hands its failure to the pass, which
// reports it, and leaves nothing behind.
TEST_F(AppSupervisorTest, EveryStartOutcomeIsReportedOrHandedBack) {
  const std::string missing = "No such file or directory (os error 2)";
  const struct {
    const char* name;
    std::string config;
    std::string report;   // empty: none
    std::string failure;  // empty: none
    bool runs;
  } cases[] = {
      {"no-start", "{}", "no-start completed  [] 0 v7", "", false},
      {"unbuildable", R"({"start": {"command": ["${UNSET"]}})", "",
       "start-failed [start: build command: unterminated variable reference in ${UNSET]", false},
      {"missing-program", R"({"start": {"command": ["/nonexistent/qel-app"]}})", "",
       "start-failed [start: spawn: spawn app: " + missing + "]", false},
      {"plain", shell_app("exec sleep 30"), "plain ready  [] 0 v7", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = reports().size();
    auto p = prepare(c.name, c.config);
    const auto app_dir = p.app_dir.path();
    auto outcome = start(std::move(p));
    ASSERT_EQ(reports().size(), before + (c.report.empty() ? 0 : 1));
    if (!c.report.empty()) {
      EXPECT_EQ(reports().back(), c.report);
    }
    EXPECT_EQ(outcome ? "" : describe(outcome.error()), c.failure);
    EXPECT_EQ(outcome == StartOutcome::Running, c.runs);
    EXPECT_EQ(fs::exists(app_dir / ".qel-params"), c.runs);
  }
  EXPECT_EQ(start(prepare("no-start-2", "{}")), StartOutcome::Completed);
}

// An app directory that a link has replaced after its configuration was read: its parameter
// directory is not made through the link, so the start fails and nothing runs, or is
// prepared, where the link points.
TEST_F(AppSupervisorTest, NothingStartsThroughALinkedAppDirectory) {
  auto p = prepare("web", shell_app("touch ran; exec sleep 30"));
  const auto linked = p.app_dir.path();
  fs::rename(linked, dir / "outside");
  fs::create_symlink(dir / "outside", linked);
  auto outcome = start(std::move(p));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(describe(outcome.error()), "start-failed [start: build command: create " +
                                           (linked / ".qel-params").string() +
                                           ": Too many levels of symbolic links (os error 40)]");
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(fs::exists(dir / "outside/ran"));
  EXPECT_FALSE(fs::exists(dir / "outside/.qel-params"));
}

TEST_F(AppSupervisorTest, PlainAppRunsWithItsVariablesFilesAndProbes) {
  // A startup file is gone once the app runs; a runtime file stays until it stops. The probe
  // command sees the app's variables and runs in its directory.
  const auto config = shell_app(
      "cat \"$STARTUP_FILE\" > seen; echo \"$QEL_NODE_ID $QEL_POOL_ID $QEL_SERVER_URL\" > vars; "
      "exec sleep 30",
      R"(, "params": {"properties": {
            "startup": {"contentMediaType": "text/plain", "lifetime": "startup"},
            "runtime": {"contentMediaType": "text/plain"}}},
          "endpoints": {"ctl": {"port": 1, "probe": {
            "command": "test \"$GREETING\" = hi && test -f seen"}}})");
  auto p = prepare("web", config, {{"startup", "boot"}, {"runtime", "conf"}, {"greeting", "hi"}});
  p.assignment.provider = true;
  const auto params = p.app_dir.path() / ".qel-params";
  auto& app = started(std::move(p));
  EXPECT_EQ(app.name, "web");
  EXPECT_FALSE(app.plugin);
  ASSERT_TRUE(server.wait_for_calls("ReportEndpointStatus", 1, 20s));
  const auto all = server.calls();
  std::vector<std::string> order;
  for (const auto& call : all) {
    if (call.method == "ReportAppStatus" || call.method == "ReportEndpointStatus") {
      order.push_back(call.method);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ReportAppStatus", "ReportEndpointStatus"}));
  const auto endpoint =
      server.requests<v1::ReportEndpointStatusRequest>("ReportEndpointStatus").front();
  EXPECT_EQ(endpoint.transition_key() + " " + endpoint.status(), "node-1:web:ctl:0 ready");
  EXPECT_EQ(read_text(params.parent_path() / "seen"), "boot");
  EXPECT_EQ(read_text(params.parent_path() / "vars"), "node-1 pool-9 https://qel.example\n");
  EXPECT_FALSE(fs::exists(params / "startup"));
  EXPECT_TRUE(fs::exists(params / "runtime"));
  EXPECT_EQ(store->snapshot().size(), 1u);

  stop();
  EXPECT_FALSE(fs::exists(params));
  EXPECT_TRUE(store->snapshot().empty());
}

TEST_F(AppSupervisorTest, OutputIsLoggedWhateverTheFirstLine) {
  // Whether a line comes before the window closes or after, it is logged the same way.
  waits.first_line = 300ms;
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> stdout_lines;
  } cases[] = {
      // Bytes read in the window come before the rest of their line.
      {"partial", "printf par; sleep 1; echo tial; echo next; exec sleep 30", {"partial", "next"}},
      {"silent", "sleep 1; echo late; exec sleep 30", {"late"}},
      {"text", "echo hello; echo world; exec sleep 30", {"hello", "world"}},
      {"crlf", "printf 'one\\r\\ntwo\\n'; exec sleep 30", {"one", "two"}},
      {"provider-text", "echo not a message; exec sleep 30", {"not a message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = prepare(c.name, shell_app(c.script));
    p.assignment.provider = std::string_view(c.name) == "provider-text";
    auto& app = started(std::move(p));
    EXPECT_FALSE(app.plugin);
    const auto lines_of_app = [&] {
      std::vector<std::string> out;
      for (const auto& e : logs.events()) {
        if (e.fields.count("app") && e.fields.at("app") == c.name &&
            e.fields.count("stream") && e.fields.at("stream") == "stdout") {
          EXPECT_EQ(e.level, log::LogLevel::Info);
          out.push_back(e.message);
        }
      }
      return out;
    };
    EXPECT_TRUE(eventually_blocking([&] { return lines_of_app().size() >= c.stdout_lines.size(); }));
    EXPECT_EQ(lines_of_app(), c.stdout_lines);
  }
}

TEST_F(AppSupervisorTest, PluginIsReadyOnlyOnceItsFirstMessageReachedAChannel) {
  // The provider flag plays no part: the first line decides.
  auto p = prepare("plug", shell_app(std::string("echo '") + kHello + "'; touch printed; exec sleep 30"));
  const auto printed = p.app_dir.path() / "printed";
  auto task = rt::spawn(runtime.executor(), supervisor().start(std::move(p), pass));
  ASSERT_TRUE(eventually_blocking([&] { return fs::exists(printed); }));
  std::this_thread::sleep_for(rt::testing::kQuiet);
  EXPECT_FALSE(task.is_finished());
  EXPECT_TRUE(reports().empty());

  open_channel();
  auto outcome = runtime.block_on(task.join());
  ASSERT_TRUE(outcome);
  ASSERT_EQ(*outcome, StartOutcome::Running);
  EXPECT_TRUE(running().back().plugin);
  EXPECT_FALSE(running().back().input);
  EXPECT_EQ(reports(), (std::vector<std::string>{"plug ready  [] 0 v7"}));
  auto frame = frames.try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->plugin_line().app(), "plug");
  EXPECT_EQ(frame->plugin_line().data(), std::string(kHello) + "\n");
}

TEST_F(AppSupervisorTest, PluginWhoseOutputEndsBeforeAChannelOpensIsGone) {
  // The pid is written first: once the output ends the app may be killed at any moment.
  auto p = prepare("plug", shell_app(std::string("echo $$ > pid; echo '") + kHello +
                                     "'; exec >&-; exec sleep 30"));
  const auto app_dir = p.app_dir.path();
  auto outcome = start(std::move(p));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(describe(outcome.error()), "start-failed [provider plugin channel failed to open]");
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(test::process_ended(pid_in(app_dir / "pid")));
  EXPECT_FALSE(fs::exists(app_dir / ".qel-params"));
}

// A plugin waits for a server channel to carry its first message; no channel opens, and the
// pass is stopped: the wait ends, the plugin is killed and nothing is reported.
TEST_F(AppSupervisorTest, AStopEndsAPluginsWaitForItsChannelAndKillsIt) {
  // As in the agent: the detach's "provider.stop" may meet a plugin already killed.
  ::signal(SIGPIPE, SIG_IGN);
  rt::CancellationToken stop;
  pass.stop = stop;
  auto p = prepare("plug",
                   shell_app(std::string("echo $$ > pid; echo '") + kHello + "'; exec sleep 30"));
  const auto app_dir = p.app_dir.path();
  auto task = rt::spawn(runtime.executor(), supervisor().start(std::move(p), pass));
  const int pid = pid_in(app_dir / "pid");
  std::this_thread::sleep_for(rt::testing::kQuiet);
  EXPECT_FALSE(task.is_finished());
  stop.cancel();
  auto outcome = runtime.block_on(task.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StartOutcome::Stopped);
  EXPECT_TRUE(test::process_ended(pid));
  EXPECT_TRUE(running().empty());
  EXPECT_TRUE(reports().empty()) << reports_text();
  EXPECT_FALSE(fs::exists(app_dir / ".qel-params"));
}

// A stop that comes while an app's start waits for its first line of output: the wait gives
// way at once, the app gets its SIGTERM and grace there and then, and it is never reported
// ready. The app writes its pid and a line on standard error once it runs, and no line feed on
// standard output before its SIGTERM; what it printed before the stop and what its handler
// prints are logged as one line.
TEST_F(AppSupervisorTest, AStopInTheFirstLineWindowEndsTheStartAndTheAppGetsItsSigtermAtOnce) {
  // Far longer than the test waits for the start to end: only the stop can end it in time.
  waits.first_line = 10min;
  // The apps end at SIGTERM; a loaded machine never runs out of this before they do.
  waits.kill_grace = 10s;
  const struct {
    const char* name;
    const char* before;   // printed before the stop, without a line feed
    const char* at_term;  // printed by its SIGTERM handler
    std::vector<std::string> lines;
  } cases[] = {
      {"silent", "", "", {}},
      {"partial", "printf partial; ", "echo ' line'; ", {"partial line"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::CancellationToken stop;
    pass.stop = stop;
    auto p = prepare(c.name, shell_app(std::string("on_term() { ") + c.at_term +
                                       "echo term > got-term; exit 0; }; trap on_term TERM; " +
                                       c.before + "echo $$ > pid; echo waiting " + c.name +
                                       " >&2; while :; do sleep 0.1; done"));
    const auto app_dir = p.app_dir.path();
    auto task = rt::spawn(runtime.executor(), supervisor().start(std::move(p), pass));
    // Logged once the spawn is done (standard error is pumped from then on): the stop meets
    // the start in the window, not before the command ran.
    ASSERT_TRUE(logs.wait_for(std::string("waiting ") + c.name));
    const int pid = pid_in(app_dir / "pid");
    stop.cancel();
    const bool ended = eventually_blocking([&] { return task.is_finished(); });
    EXPECT_TRUE(ended) << "the start waited on for the app's first line after the stop";
    if (!ended) ::kill(-pid, SIGKILL);  // its output closes: the window ends
    auto outcome = runtime.block_on(task.join());
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << describe(outcome->error());
    EXPECT_EQ(**outcome, StartOutcome::Stopped);
    EXPECT_EQ(read_text(app_dir / "got-term"), "term\n");
    EXPECT_TRUE(test::process_ended(pid));
    EXPECT_FALSE(fs::exists(app_dir / ".qel-params"));
    const auto lines_of_app = [&] {
      std::vector<std::string> out;
      for (const auto& e : logs.events()) {
        if (e.fields.count("app") && e.fields.at("app") == c.name && e.fields.count("stream") &&
            e.fields.at("stream") == "stdout") {
          out.push_back(e.message);
        }
      }
      return out;
    };
    EXPECT_TRUE(eventually_blocking([&] { return lines_of_app().size() >= c.lines.size(); }));
    EXPECT_EQ(lines_of_app(), c.lines);
  }
  EXPECT_TRUE(reports().empty()) << reports_text();
  EXPECT_EQ(logs.count("app ready reported"), 0u);
}

TEST_F(AppSupervisorTest, StoppedPluginGetsProviderStopAndIsKilledOnlyWhenItStays) {
  open_channel();
  const struct {
    const char* name;
    std::string script;
    const char* message;
    std::int32_t exit_code;
  } cases[] = {
      {"obeys", "read line; echo \"$line\" > got; exit 0",
       "provider app stopped after provider.stop", 0},
      {"stays", "read line; echo \"$line\" > got; exec sleep 30", "app stopped", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = prepare(c.name, shell_app(std::string("echo '") + kHello + "'; " + c.script));
    const auto app_dir = p.app_dir.path();
    EXPECT_TRUE(started(std::move(p)).plugin);
    stop();
    EXPECT_EQ(read_text(app_dir / "got"), "{\"jsonrpc\":\"2.0\",\"method\":\"provider.stop\"}\n");
    auto stopped = last_event(c.message);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->fields["app"], c.name);
    EXPECT_EQ(stopped->fields["exit_code"], std::to_string(c.exit_code));
  }
  EXPECT_EQ(logs.count("provider app ignored provider.stop; escalating to SIGTERM"), 1u);
}

TEST_F(AppSupervisorTest, StopLeavesNoProcessBehind) {
  const struct {
    const char* name;
    std::string script;
    std::int32_t exit_code;
    bool member = false;  // it writes the pid of a member of its group into "member"
  } cases[] = {
      // The group's SIGTERM reaches the foreground command too.
      {"foreground", "sh -c 'echo $$ > pid; exec sleep 30'", 128 + SIGTERM},
      // SIGTERM ignored: the second kill is SIGKILL.
      {"deaf", "trap '' TERM; echo $$ > pid; while :; do sleep 0.1; done", 128 + SIGKILL},
      // The app ends at SIGTERM; the rest of its group, deaf to it, goes before it is reaped.
      {"deaf member", "(trap '' TERM; exec sleep 30) & echo $! > member; echo $$ > pid; "
                      "exec sleep 30", 128 + SIGTERM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = prepare(c.name, shell_app(c.script, R"(, "endpoints": {"e": {"port": 1, "probe": {"tcp": false}}})"));
    const auto app_dir = p.app_dir.path();
    started(std::move(p));
    const int pid = pid_in(app_dir / "pid");
    const int member = c.member ? pid_in(app_dir / "member") : 0;
    ASSERT_TRUE(eventually_blocking([&] { return store->snapshot().size() == 1; }));
    stop();
    EXPECT_TRUE(running().empty());
    EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(pid); }));
    if (member > 0) {
      const bool ended = eventually_blocking([&] { return test::process_ended(member); });
      EXPECT_TRUE(ended) << "a member of the app's group outlived its stop";
      if (!ended) ::kill(member, SIGKILL);
    }
    EXPECT_FALSE(fs::exists(app_dir / ".qel-params"));
    EXPECT_TRUE(store->snapshot().empty());
    auto stopped = last_event("app stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->fields["app"], c.name);
    EXPECT_EQ(stopped->fields["exit_code"], std::to_string(c.exit_code));
  }
  EXPECT_EQ(reports(), (std::vector<std::string>{"foreground ready  [] 0 v7", "deaf ready  [] 0 v7",
                                                 "deaf member ready  [] 0 v7"}));
}

// The stop's grace lasts until every process of the app's group has ended: a server that a
// shell runs without `exec` finishes its shutdown though the shell ends at SIGTERM at once, and
// so does what a provider leaves in its group when it obeys "provider.stop".
TEST_F(AppSupervisorTest, EveryProcessOfAnAppsGroupGetsTheGrace) {
  waits.kill_grace = 30s;
  waits.provider_stop = 30s;
  open_channel();
  const std::string server =
      "sh -c 'trap \"sleep 1; echo shut down > done; exit 0\" TERM; echo $$ > pid;"
      " while :; do sleep 0.1; done'";
  const struct {
    const char* name;
    std::string script;
    const char* message;
  } cases[] = {
      {"shell", server + "; echo ended", "app stopped"},
      {"provider", std::string("echo '") + kHello + "'; " + server + " & read line; exit 0",
       "provider app stopped after provider.stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = prepare(c.name, shell_app(c.script));
    const auto app_dir = p.app_dir.path();
    started(std::move(p));
    const int pid = pid_in(app_dir / "pid");
    stop();
    EXPECT_EQ(read_text(app_dir / "done"), "shut down\n");
    EXPECT_TRUE(test::process_ended(pid));
    EXPECT_TRUE(last_event(c.message));
  }
}

// An app's probes end before its process is signalled: an app that closes its port at SIGTERM
// and takes a while to go is never reported unready for what its own stop did.
TEST_F(AppSupervisorTest, ProbesEndBeforeTheAppIsSignalled) {
  // A check each second and three failures in a row make an endpoint unready: the app stays
  // longer than that after SIGTERM, and the grace longer still.
  waits.kill_grace = 30s;
  const auto port = std::to_string(test::free_tcp_port());
  const std::string script =
      "import signal, socket, sys, time; s = socket.socket(); "
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', " + port +
      ")); s.listen(16); signal.signal(signal.SIGTERM, lambda *_: (s.close(), time.sleep(5), "
      "sys.exit(0))); time.sleep(600)";
  auto p = prepare("web", R"({"start": {"command": ["python3", "-c", ")" + script + R"("]},
      "endpoints": {"web": {"port": )" + port + R"(, "probe": {"tcp": true, "interval": "1s"}}}})");
  started(std::move(p));
  ASSERT_TRUE(server.wait_for_calls("ReportEndpointStatus", 1, 20s)) << reports_text();
  stop();
  std::vector<std::string> endpoint_reports;
  for (const auto& r : server.requests<v1::ReportEndpointStatusRequest>("ReportEndpointStatus")) {
    endpoint_reports.push_back(r.status() + " " + r.reason());
  }
  EXPECT_EQ(endpoint_reports, std::vector<std::string>{"ready "});
  auto stopped = last_event("app stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->fields["exit_code"], "0");
}

TEST_F(AppSupervisorTest, DiscardedRecordLeavesTheProcessRunning) {
  auto p = prepare("web", shell_app("echo $$ > pid; exec sleep 30",
                                    R"(, "endpoints": {"e": {"port": 1, "probe": {"tcp": false}}})"));
  const auto app_dir = p.app_dir.path();
  started(std::move(p));
  const int pid = pid_in(app_dir / "pid");
  ASSERT_TRUE(eventually_blocking([&] { return store->snapshot().size() == 1; }));
  running().clear();
  EXPECT_TRUE(store->snapshot().empty());
  EXPECT_FALSE(test::process_ended(pid));
  ::kill(-pid, SIGKILL);
}

class AppSupervisorSweep : public AppSupervisorTest {
 protected:
  // Sweeps until only `remaining` apps run.
  void sweep_until(std::size_t remaining) {
    ASSERT_TRUE(eventually_blocking([&] {
      runtime.block_on(supervisor().reap_exited());
      return running().size() <= remaining;
    }));
  }
};

TEST_F(AppSupervisorSweep, EndedAppsAreReportedAndRemovedInOrder) {
  // An app that ends first waits for a line on its fifo "go", so the test decides when.
  const auto gated = [&](const char* name, const std::string& script) {
    auto p = prepare(name, shell_app(script));
    EXPECT_EQ(::mkfifo((p.app_dir.path() / "go").c_str(), 0600), 0);
    const auto go = p.app_dir.path() / "go";
    started(std::move(p));
    return go;
  };
  started(prepare("stays", shell_app("exec sleep 30")));
  const auto failing =
      gated("failing", "for l in l1 l2 l3 l4; do echo $l >&2; done; read go < go; exit 2");
  const auto quiet = gated("quiet", "read go < go; exit 3");
  started(prepare("done", shell_app("exit 0")));
  ASSERT_TRUE(logs.wait_for("l4"));
  std::ofstream(failing) << "\n";
  sweep_until(2);
  EXPECT_EQ(running().front().name, "stays");
  EXPECT_EQ(running().back().name, "quiet");
  std::ofstream(quiet) << "\n";
  sweep_until(1);
  ASSERT_EQ(running().size(), 1u);
  EXPECT_EQ(running().front().name, "stays");
  EXPECT_FALSE(fs::exists(failing.parent_path() / ".qel-params"));

  auto all = reports();
  ASSERT_EQ(all.size(), 7u);
  std::vector<std::string> ends(all.begin() + 4, all.end());
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{
                      "done completed  [] 0 v7",
                      "failing failed exit-error [app exited with code 2: l2; l3; l4] 2 v7",
                      "quiet failed exit-error [app exited with code 3] 3 v7"}));
  auto failed = logs.find("app failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->fields["cause"], "app exited with code 2: l2; l3; l4");
}

TEST_F(AppSupervisorSweep, FailureDuringShutdownIsOnlyLogged) {
  started(prepare("web", shell_app("exit 4")));
  node.shutdown.cancel();  // the supervisor's copy shares it
  sweep_until(0);
  EXPECT_EQ(reports(), (std::vector<std::string>{"web ready  [] 0 v7"}));
  auto logged = logs.find("app exited during agent shutdown; not reporting as a failure");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->fields["cause"], "app exited with code 4");
  EXPECT_EQ(logged->fields["reason"], "exit-error");
}

// A failure report carries the tail: an app's megabyte line reaches it cut like its log event.
TEST(StderrTail, KeepsLongLinesCut) {
  StderrTail tail;
  tail.append(std::string(1 << 20, 'x'), 1 << 20);
  tail.append("short", 5);
  const auto lines = tail.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LE(lines[0].size(), log::kMaxEventText);
  EXPECT_TRUE(lines[0].ends_with(" [cut from 1048576 bytes]")) << lines[0].substr(16000);
  EXPECT_EQ(lines[1], "short");
}

}  // namespace
}  // namespace qel::agent
