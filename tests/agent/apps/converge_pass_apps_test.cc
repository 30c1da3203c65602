// The app supervisor running converge passes over itself: shell apps published as packages
// (one payload a chunked layer) are pulled, their install scripts run, their processes start
// and are probed, and the server sees their reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "agent/apps/app_supervisor.h"
#include "app/pull/blob_cache.h"
#include "tests/agent/apps/converge_pass_fixture.h"
#include "tests/support/command_doubles.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/proc_state.h"

namespace qel::agent {
namespace {

using namespace pass_testing;
namespace fs = std::filesystem;
using rt::testing::eventually_blocking;

// A file that is missing or not yet created reads as an empty string, with no error, so callers
// can poll for a file that a script has still to write.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes no compressor shrinks much, so the chunked layer keeps frames of both kinds.
std::string disk_image(std::size_t size) {
  // The fixed seed gives the same bytes on every run, so an image can be compared with what was
  // unpacked.
  std::mt19937_64 gen(11);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Every third byte is random and the rest follow a four-byte pattern: indexes 0 and 3 are
    // random, while 1, 2, 4 and 5 give 'm', 'g', 'i' and 'm'.
    out[i] = i % 3 == 0 ? static_cast<char>(gen()) : static_cast<char>("img "[i % 4]);
  }
  return out;
}

// "app status reason [detail]" of one ReportAppStatus.
std::string describe(const v1::ReportAppStatusRequest& r) {
  // An empty reason or detail still leaves its separators, so a plain ready report reads "web
  // ready  []" with two spaces.
  return r.app() + " " + r.status() + " " + r.reason() + " [" + r.detail() + "]";
}

// An app whose start script records its pid and stays.
std::map<std::string, std::string> staying_app(const std::string& name) {
  // Because of exec, sleep takes over the shell's process, so the recorded pid stays that of the
  // running app. The newline echo adds is what pid_of waits for.
  return {{"app.config.v1.json", "{}"},
          {"start-" + name + ".cmd", "echo $$ > pid; exec sleep 600\n"}};
}

// Gives each test one supervisor that runs real processes, with run() blocking the test thread
// until a pass ends. Teardown stops whatever is still running and then checks that the shutdown
// double was not called.
class ConvergePassAppsTest : public ConvergePassFixture {
 public:
  ConvergePassAppsTest() {
    doubles_.install("shutdown", 0);
    ::setenv("QEL_REBOOT_EXEC", ("fake:" + (root_.path() / "reboots").string()).c_str(), 1);
    // The hub and the store have to be set before the inputs are moved into the supervisor.
    PassInputs in = inputs();
    in.node.plugin_hub = PluginHub::create(runtime_.executor());
    in.node.endpoint_store = EndpointStore::create();
    supervisor_ = std::make_shared<AppSupervisor>(std::move(in));
  }
  ~ConvergePassAppsTest() override {
    // The apps are stopped here because the base fixture's runtime is still alive while this
    // destructor body runs; without it their 600 s sleeps could outlive the test.
    runtime_.block_on(supervisor_->stop_all());
    ::unsetenv("QEL_REBOOT_EXEC");
    // Checked after stop_all, so a shutdown call made while stopping the apps would count too.
    EXPECT_EQ(doubles_.calls(), std::vector<std::string>{}) << "an app reached shutdown";
  }

  PassOutcome run(NodeSummary s) {
    // The test keeps no handle on the default token, so a pass started here is not cancelled from
    // outside. Tests of stopping spawn run_pass themselves with their own token.
    return runtime_.block_on(supervisor_->run_pass(std::move(s), {}));
  }

  // Reports accumulate over the passes of a test; a test that runs several compares against an
  // earlier count or looks at the last one.
  std::vector<std::string> app_reports() {
    std::vector<std::string> out;
    for (const auto& r : reports()) out.push_back(describe(r));
    return out;
  }

  // The pid an app wrote into "pid" in its directory.
  int pid_of(const std::string& name) {
    const auto file = app_dir(name, "default") / "pid";
    // Waiting for the trailing newline keeps a half-written number from being parsed. If it never
    // comes, the expectation fails and an empty file yields 0.
    EXPECT_TRUE(eventually_blocking([&] { return read_text(file).ends_with('\n'); })) << file;
    return std::atoi(read_text(file).c_str());
  }

  // Declared before supervisor_, so it is destroyed after it and the doubles are in place for the
  // supervisor's whole life.
  test::CommandDoubles doubles_{test::CommandDoubles::Path::First};
  std::shared_ptr<AppSupervisor> supervisor_;
};

TEST_F(ConvergePassAppsTest, AnAppIsPulledInstalledStartedProbedAndStopped) {
  // 9 << 20 is 9437184 bytes, 9 MiB.
  const std::string image = disk_image(9 << 20);
  server_.set_secrets({{"secret://token", "s3cret"}});
  // The scripts check their own surroundings, and their exit codes tell the failures apart: 7 for
  // a wrong token, 8 for a start without an install. The install appends to its file, so a second
  // run would show as a second line. The probe passes only once "started" exists, which the start
  // script writes after its pid.
  const auto package = publish_files(
      "web", "web", "latest",
      {{"app.config.v1.json",
        R"({"params": {"type": "object",
                       "properties": {"token": {"type": "string", "sensitive": true}}},
            "endpoints": {"ctl": {"port": 1, "probe": {"command": "test -f started"}}}})"},
       {"install-web.cmd",
        "test \"$(cat \"$TOKEN_FILE\")\" = s3cret || exit 7\n"
        "echo \"$GREETING\" >> installs\n"},
       {"start-web.cmd",
        "test \"$(cat \"$TOKEN_FILE\")\" = s3cret || exit 7\n"
        "test -f installs || exit 8\n"
        "echo $$ > pid; echo \"$GREETING\" > started; exec sleep 600\n"},
       {"disk.img", image}},
      true);
  bool chunked = false;
  for (const auto& layer : package.layers) chunked = chunked || layer.chunked;
  // Without this guard the read-back check below could pass with no chunked layer involved.
  ASSERT_TRUE(chunked) << "the image was not packaged as a chunked layer";

  AppAssignment web = assignment("web");
  // Only token is in the schema, where it is sensitive, and the scripts read it through
  // TOKEN_FILE. The undeclared greeting still reaches them, as the plain variable GREETING.
  web.params = {{"greeting", "hi"}, {"token", "secret://token"}};
  const PassOutcome outcome = run(summary({web}));
  ASSERT_EQ(outcome.kind, PassOutcome::Kind::Done) << ::testing::PrintToString(app_reports());
  EXPECT_EQ(outcome.started, (std::vector<std::string>{"web"}));

  const auto dir = app_dir("web", "default");
  // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not two 9 MiB strings.
  EXPECT_TRUE(read_text(dir / "disk.img") == image) << "the chunked layer did not read back";
  EXPECT_EQ(read_text(dir / "installs"), "hi\n");
  EXPECT_EQ(read_install_marker(dir), (InstallMarker{package.manifest_digest, true}));
  const int pid = pid_of("web");
  EXPECT_FALSE(test::process_ended(pid));
  EXPECT_EQ(read_text(dir / "started"), "hi\n");
  EXPECT_EQ(app_reports(), (std::vector<std::string>{"web ready  []"}));
  // The endpoint's status travels in a call of its own, so the test waits for it and does not
  // assume it arrived before run_pass returned.
  ASSERT_TRUE(server_.wait_for_calls("ReportEndpointStatus", 1, 30s));
  const auto endpoint =
      server_.requests<v1::ReportEndpointStatusRequest>("ReportEndpointStatus").front();
  EXPECT_EQ(endpoint.app() + " " + endpoint.endpoint() + " " + endpoint.status(), "web ctl ready");
  auto cache = app::scan_blob_cache(inputs().env);
  ASSERT_TRUE(cache.has_value());
  // Once the app is installed, the pass leaves no downloaded blobs in the cache.
  EXPECT_EQ(cache->blob_count, 0u);

  // The next pass finds it installed: no pull, no install, started again.
  runtime_.block_on(supervisor_->stop_all());
  // stop_all returns only after the process has ended, and it removes the app's parameter
  // directory, which the next start has to create anew.
  EXPECT_TRUE(test::process_ended(pid));
  EXPECT_FALSE(fs::exists(dir / ".qel-params"));
  ASSERT_EQ(run(summary({web})).kind, PassOutcome::Kind::Done);
  // The single login is the first pass's, which shows the second did not log in to pull again.
  EXPECT_EQ(server_.calls("RegistryLogin").size(), 1u);
  EXPECT_EQ(read_text(dir / "installs"), "hi\n");
  EXPECT_NE(pid_of("web"), pid);
}

// One reading of an app's configuration serves the whole pass: an install phase that rewrites
// the file changes neither what the pass starts nor the parameters it resolved for it.
TEST_F(ConvergePassAppsTest, TheConfigurationIsReadOnceForThePass) {
  // The raw string keeps the backslashes, because the text is pasted into a JSON string below,
  // where each inner quote must stay escaped.
  const std::string start = R"(cat \"$GREETING_FILE\" > greeting; echo $$ > pid; exec sleep 600)";
  // The install phase leaves a file whose start is a number and which has no params. A second
  // reading would therefore lose both the start command and the schema that has greeting delivered
  // as GREETING_FILE.
  publish_files(
      "web", "web", "latest",
      {{"app.config.v1.json",
        R"({"params": {"type": "object",
                       "properties": {"greeting": {"type": "string",
                                                   "contentMediaType": "text/plain"}}},
            "start": {"command": ")" + start + R"("}})"},
       {"install-web.cmd", "echo '{\"start\": 5}' > app.config.v1.json\n"}});
  AppAssignment web = assignment("web");
  web.params = {{"greeting", "hi"}};
  const PassOutcome outcome = run(summary({web}));
  ASSERT_EQ(outcome.kind, PassOutcome::Kind::Done) << ::testing::PrintToString(app_reports());
  EXPECT_EQ(app_reports(), (std::vector<std::string>{"web ready  []"}));
  // The start command writes greeting before pid, so a complete pid file means greeting is
  // complete as well.
  pid_of("web");
  EXPECT_EQ(read_text(app_dir("web", "default") / "greeting"), "hi");
}

TEST_F(ConvergePassAppsTest, AppsWithoutAStartCommandOrNotRunningAreReportedAsSuch) {
  publish_files("job", "job", "latest",
                {{"app.config.v1.json", "{}"}, {"install-job.cmd", "touch installed\n"}});
  publish_files("idle", "idle", "latest",
                {{"app.config.v1.json", "{}"},
                 {"install-idle.cmd", "touch installed\n"},
                 {"start-idle.cmd", "echo $$ > pid; exec sleep 600\n"}});
  // job has no start command and idle is assigned as "stopped", so neither starts, yet both are
  // installed. Only job gets a report.
  const PassOutcome outcome =
      run(summary({assignment("job"), assignment("idle", std::nullopt, "stopped")}));
  ASSERT_EQ(outcome.kind, PassOutcome::Kind::Done) << ::testing::PrintToString(app_reports());
  EXPECT_TRUE(outcome.started.empty());
  EXPECT_EQ(app_reports(), (std::vector<std::string>{"job completed  []"}));
  for (const char* name : {"job", "idle"}) {
    EXPECT_TRUE(fs::exists(app_dir(name, "default") / "installed")) << name;
  }
  EXPECT_FALSE(fs::exists(app_dir("idle", "default") / "pid"));
}

// The install of b fails after a is listed and installable, and a must still not run: no app
// starts until the install phases of all have succeeded.
TEST_F(ConvergePassAppsTest, AFailedInstallScriptStartsNothing) {
  publish_files("a", "a", "latest", staying_app("a"));
  publish_files("b", "b", "latest",
                {{"app.config.v1.json", "{}"}, {"install-b.cmd", "echo broken >&2; exit 3\n"}});
  const PassOutcome outcome = run(summary({assignment("a"), assignment("b")}));
  EXPECT_EQ(outcome.kind, PassOutcome::Kind::Blocked);
  // No service is named, which sets this failure apart from a pass blocked on a certificate.
  EXPECT_EQ(outcome.service, std::nullopt);
  EXPECT_EQ(app_reports(),
            (std::vector<std::string>{
                "b failed install-failed [install: install phase exited with exit code: 3]"}));
  EXPECT_FALSE(fs::exists(app_dir("a", "default") / "pid"));
  // The marker exists but says not installed, so a failed install cannot be taken for a finished
  // one.
  EXPECT_EQ(read_install_marker(app_dir("b", "default"))->installed, false);
}

TEST_F(ConvergePassAppsTest, AFailedStartStopsTheProcessesThisPassStarted) {
  publish_files("a", "a", "latest", staying_app("a"));
  publish_files("b", "b", "latest", staying_app("b"));
  // Nothing defines NOPE, so the start of c fails while its command is being built, before it has
  // a process. By then a and b are running and reported ready.
  publish_files("c", "c", "latest",
                {{"app.config.v1.json", R"({"start": {"command": ["sh", "-c", "${NOPE}"]}})"}});
  const PassOutcome outcome = run(summary({assignment("a"), assignment("b"), assignment("c")}));
  EXPECT_EQ(outcome.kind, PassOutcome::Kind::Blocked);
  EXPECT_EQ(outcome.service, std::nullopt);
  const auto sent = app_reports();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "a ready  []");
  EXPECT_EQ(sent[1], "b ready  []");
  EXPECT_TRUE(sent[2].starts_with("c failed start-failed [start: build command: ")) << sent[2];
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    // The pid file outlives its process, so the pid can still be read after the pass has stopped
    // the app.
    EXPECT_TRUE(test::process_ended(pid_of(name)));
    EXPECT_FALSE(fs::exists(app_dir(name, "default") / ".qel-params"));
  }
}

// An app whose install phase reads a secret, then stays running.
std::map<std::string, std::string> secret_app(const std::string& name) {
  // The install exits with 7 unless the token file holds the expected value, so a pass that ends
  // Done also proves that the secret was delivered.
  return {{"app.config.v1.json",
           R"({"params": {"type": "object",
                          "properties": {"token": {"type": "string", "sensitive": true}}}})"},
          {"install-" + name + ".cmd", "test \"$(cat \"$TOKEN_FILE\")\" = s3cret || exit 7\n"},
          {"start-" + name + ".cmd", "echo $$ > pid; exec sleep 600\n"}};
}

AppAssignment with_secret(std::string name) {
  AppAssignment a = assignment(std::move(name));
  a.params = {{"token", "secret://token"}};
  return a;
}

// A server that accepts a call and never answers it: the pass fails at the call's limit (a
// lost report only loses itself), and the next summary is served.
TEST_F(ConvergePassAppsTest, AnUnansweredCallEndsAtItsLimitAndTheNextSummaryIsServed) {
  server_.set_secrets({{"secret://token", "s3cret"}});
  PassInputs in = inputs();
  // The short limit belongs to this copy of the inputs, which is why the test builds its own
  // supervisor and leaves the fixture's unused.
  in.node.client = in.node.client.with_call_limit(300ms);
  in.node.plugin_hub = PluginHub::create(runtime_.executor());
  in.node.endpoint_store = EndpointStore::create();
  AppWaits waits;
  waits.first_line = 100ms;  // the apps print nothing
  AppSupervisor supervisor(std::move(in), waits);
  const std::string late = "DeadlineExceeded: no answer within 300 ms";
  const struct {
    std::string method;
    std::string name;
    std::string report_start;  // of the first pass's report; empty: the pass is done
    std::string report_end;
  } cases[] = {
      {"ResolveArtifact", "resolve", "resolve failed prepare-failed [resolve: ", late + "]"},
      {"RegistryLogin", "login", "login failed install-failed [pull: login: ", late + "]"},
      {"GetSecret", "secret", "secret failed install-failed [install: ",
       "GetSecret for secret://token: " + late + "]"},
      {"ReportAppStatus", "report", "", ""},
  };
  // Each case has its own app name, so it resolves, pulls and installs from scratch; an app
  // already installed would skip the login under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    publish_files(c.name, c.name, "latest", secret_app(c.name));
    // Only one call goes unanswered, so the second pass of the same case gets normal replies.
    server_.reply_once(c.method, Reply::never());
    const auto reports_before = reports().size();
    NodeSummary first = summary({with_secret(c.name)});
    const PassOutcome outcome = runtime_.block_on(supervisor.run_pass(std::move(first), {}));
    const auto sent = reports();
    // With the status report itself unanswered, the pass still ends Done and the app stays
    // started.
    if (c.report_start.empty()) {
      EXPECT_EQ(outcome.kind, PassOutcome::Kind::Done);
      EXPECT_EQ(outcome.started, (std::vector<std::string>{c.name}));
    } else {
      expect_failed(outcome);
      ASSERT_EQ(sent.size(), reports_before + 1);
      const std::string report = describe(sent.back());
      EXPECT_TRUE(report.starts_with(c.report_start) && report.ends_with(c.report_end))
          << report;
    }
    // Reaching the limit also has to close the call on the server's side, not just give up waiting
    // for it.
    EXPECT_TRUE(server_.wait_open_calls_at_most(c.method, 0));

    // The apps are stopped before the next pass, the same order in which the converge loop calls
    // the two.
    runtime_.block_on(supervisor.stop_all());
    NodeSummary next = summary({with_secret(c.name)});
    next.version = 8;
    const PassOutcome again = runtime_.block_on(supervisor.run_pass(std::move(next), {}));
    ASSERT_EQ(again.kind, PassOutcome::Kind::Done) << ::testing::PrintToString(app_reports());
    EXPECT_EQ(describe(reports().back()), c.name + " ready  []");
    // The fixture's teardown stops only supervisor_, so this local supervisor must have its apps
    // stopped here.
    runtime_.block_on(supervisor.stop_all());
  }
}

// The agent stops during a pass: wherever the pass waits (a server call, a registry that
// drips its reply, the install phase's secrets), it ends at once, with nothing reported; the
// call is cancelled and the transfer aborted.
TEST_F(ConvergePassAppsTest, AStopEndsThePassAtOnceWhereverItWaits) {
  server_.set_secrets({{"secret://token", "s3cret"}});
  test::HttpServer drip;
  drip.set_default(
      test::HttpReply::dripping("application/vnd.oci.image.manifest.v1+json", 100ms));
  enum class Wait { Call, Drip, Install };
  const struct {
    std::string name;
    Wait wait;
    std::string method;  // Call: never answered
  } cases[] = {
      {"resolve", Wait::Call, "ResolveArtifact"},
      {"login", Wait::Call, "RegistryLogin"},
      {"dripping", Wait::Drip, ""},
      {"secret", Wait::Call, "GetSecret"},
      {"installing", Wait::Install, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = secret_app(c.name);
    // An install phase that stays, with what it started in the background.
    files["install-" + c.name + ".cmd"] = "sleep 600 & echo $! > bg; echo $$ > pid; wait\n";
    publish_files(c.name, c.name, "latest", files);
    NodeSummary s = summary({with_secret(c.name)});
    std::size_t calls_before = 0;
    // With the server address pointing at the dripping server, the pull hangs on a manifest that
    // arrives piece by piece.
    if (c.wait == Wait::Drip) s.server_url = drip.url();
    if (c.wait == Wait::Call) {
      // Earlier cases may have made the same call, so the wait below is for one more than the
      // count so far.
      calls_before = server_.calls(c.method).size();
      server_.reply_once(c.method, Reply::never());
    }
    const auto reports_before = reports().size();
    rt::CancellationToken stop;
    // Spawned and not blocked on, so that the test thread is free to cancel the token while the
    // pass waits.
    auto task = rt::spawn(runtime_.executor(), supervisor_->run_pass(std::move(s), stop));
    const auto dir = app_dir(c.name, "default");
    switch (c.wait) {
      case Wait::Call: ASSERT_TRUE(server_.wait_for_calls(c.method, calls_before + 1)); break;
      case Wait::Drip: ASSERT_TRUE(drip.wait_for_requests(1)); break;
      case Wait::Install:
        ASSERT_TRUE(eventually_blocking([&] { return read_text(dir / "pid").ends_with('\n'); }));
        break;
    }
    // Still unfinished after the quiet period, the pass is really stuck at its wait, and its end
    // can be put down to the stop.
    std::this_thread::sleep_for(rt::testing::kQuiet);
    EXPECT_FALSE(task.is_finished());
    stop.cancel();
    auto outcome = runtime_.block_on(task.join());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, PassOutcome::Kind::Stopped);
    // A stopped pass is not a failed one, so the server gets no report for the app.
    EXPECT_EQ(reports().size(), reports_before) << ::testing::PrintToString(app_reports());
    switch (c.wait) {
      case Wait::Call: EXPECT_TRUE(server_.wait_open_calls_at_most(c.method, 0)); break;
      case Wait::Drip: EXPECT_TRUE(drip.wait_for_client_closes(1)); break;
      case Wait::Install:
        // Both the install shell and the sleep it put in the background must be gone; ending the
        // shell alone would leave bg running.
        for (const char* file : {"pid", "bg"}) {
          SCOPED_TRACE(file);
          EXPECT_TRUE(test::process_ended(std::atoi(read_text(dir / file).c_str())));
        }
        break;
    }
  }
}

}  // namespace
}  // namespace qel::agent
