// The converge pass against the gRPC test server and a real registry with token auth: the
// artifacts are pushed with the project's own upload code, the server resolves references and
// logs the node in with tokens the registry accepts. The install and start steps are a
// recording double, so every case shows what the pass handed on and what it reported.
#include "agent/apps/converge_pass.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/apps/app_dir.h"
#include "app/pull/blob_cache.h"
#include "rt/fs.h"
#include "tests/agent/apps/converge_pass_fixture.h"
#include "tests/support/cert_signer.h"
#include "tests/support/test_ca.h"

namespace qel::agent {
namespace {

using namespace pass_testing;

// The install and start steps as the app supervisor would be asked for them.
class RecordingSteps final : public AppSteps {
 public:
  // Records the app before looking up its outcome, so a failing install is listed too. An app
  // without an entry gets a default InstallOutcome, on which the pass goes on to the next app.
  boost::asio::awaitable<InstallOutcome> install(const PassApp& app,
                                                 const PassContext& pass) override {
    installed.push_back(app.name);
    EXPECT_NE(pass.secrets, nullptr);
    auto it = install_outcomes.find(app.name);
    if (it == install_outcomes.end()) co_return InstallOutcome();
    co_return it->second;
  }
  // An app without an entry counts as Running. A failed or Completed start is still listed in
  // `started`, but not in `running`, so stop_started leaves it out.
  boost::asio::awaitable<StartResult> start(PassApp app, const PassContext& pass) override {
    had_lookup.push_back(static_cast<bool>(pass.delivered_on));
    StartResult outcome = StartOutcome::Running;
    if (auto it = start_outcomes.find(app.name); it != start_outcomes.end()) outcome = it->second;
    // A StartResult holding a failure never equals Running. The name has to be copied before the
    // next line moves `app` away.
    if (outcome == StartOutcome::Running) running.push_back(app.name);
    started.push_back(std::move(app));
    co_return outcome;
  }
  // Moves the running apps to `stopped` in the order they started; clearing the list keeps a
  // second call from recording them twice.
  boost::asio::awaitable<void> stop_started() override {
    stopped.insert(stopped.end(), running.begin(), running.end());
    running.clear();
    co_return;
  }

  // Keyed by the name the pass gives the app, which for a repeated entry carries a suffix, as in
  // "web-2".
  std::map<std::string, InstallOutcome> install_outcomes;
  std::map<std::string, StartResult> start_outcomes;
  std::vector<std::string> installed;
  std::vector<PassApp> started;
  std::vector<bool> had_lookup;
  std::vector<std::string> running;
  std::vector<std::string> stopped;
};

// Members are public because the case tables below hold lambdas that reach them through a
// ConvergePassTest&, which protected access would refuse inside the classes TEST_F derives. steps_
// keeps its records across the runs of one test.
class ConvergePassTest : public ConvergePassFixture {
 public:
  PassOutcome run(NodeSummary s) { return run_with(std::move(s), steps_); }

  RecordingSteps steps_;
};

// The good entry "web" is published, so the lack of a resolve call shows that the malformed list
// is looked at first. Of the two malformed entries only the first is reported, under its position
// "apps[1]" as there is no name to use.
TEST_F(ConvergePassTest, AMalformedEntryFailsThePassBeforeAnythingElse) {
  publish("web", "web", "latest", artifact("{}", "echo web"));
  NodeSummary s = summary({assignment("web")});
  s.malformed = {{"apps[1]", "missing name"}, {"apps[2]", "bad state"}};
  expect_failed(run(s));
  EXPECT_TRUE(server_.calls("ResolveArtifact").empty());
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  expect_report(sent[0], "apps[1]", "failed", "config-invalid",
                "malformed app assignment: missing name");
  EXPECT_TRUE(steps_.installed.empty());
}

TEST_F(ConvergePassTest, NoAppsIsDoneWithoutACall) {
  for (bool baking : {false, true}) {
    NodeSummary s = summary({});
    s.baking = baking;
    const PassOutcome outcome = run(s);
    EXPECT_EQ(outcome.kind, PassOutcome::Kind::Done);
    EXPECT_TRUE(outcome.started.empty());
    EXPECT_EQ(outcome.renewal_delay, std::nullopt);
  }
  // Counts calls of every method, so neither a resolve nor a report was sent, baking or not.
  EXPECT_TRUE(server_.calls().empty());
}

// The second entry of a name becomes "web-2" for its directory, steps and outcome, while the
// reference "web:2" and the repository "apps/web" keep the plain name. The suffix counts entries
// and is not the version: the baking test below gets "web-2" from two entries without one.
TEST_F(ConvergePassTest, TwoVersionsOfOneAppArePulledIntoDirectoriesOfTheirOwnAndStarted) {
  const auto d1 = publish("web:1", "web", "1", artifact(R"({"name":"web"})", "echo one"));
  const auto d2 = publish("web:2", "web", "2", artifact(R"({"name":"web"})", "echo two"));
  const PassOutcome outcome = run(summary({assignment("web", "1"), assignment("web", "2")}));

  ASSERT_EQ(outcome.kind, PassOutcome::Kind::Done);
  EXPECT_EQ(outcome.started, (std::vector<std::string>{"web", "web-2"}));
  std::vector<std::string> references;
  for (const auto& r : server_.requests<v1::ResolveArtifactRequest>("ResolveArtifact")) {
    references.push_back(r.reference());
    EXPECT_EQ(r.artifact_type(), "application/vnd.qelvo.app.v1");
  }
  EXPECT_EQ(references, (std::vector<std::string>{"web:1", "web:2"}));
  // Spells the layout out once, as apps/{name}/{version}; the other tests rely on app_dir for it.
  EXPECT_EQ(app_dir("web", "1"), root_.path() / "apps" / "web" / "1");
  EXPECT_EQ(app_dir("web-2", "2"), root_.path() / "apps" / "web-2" / "2");
  EXPECT_EQ(rt::read_file(app_dir("web", "1") / "run.sh").value(), "echo one");
  EXPECT_EQ(rt::read_file(app_dir("web-2", "2") / "run.sh").value(), "echo two");
  // The pull writes the marker with `installed` false. Nothing sets it to true here, since the
  // recording steps never touch the marker.
  EXPECT_EQ(read_install_marker(app_dir("web", "1")), (InstallMarker{d1, false}));
  EXPECT_EQ(read_install_marker(app_dir("web-2", "2")), (InstallMarker{d2, false}));
  EXPECT_EQ(steps_.installed, (std::vector<std::string>{"web", "web-2"}));
  ASSERT_EQ(steps_.started.size(), 2u);
  EXPECT_EQ(steps_.started[1].name, "web-2");
  EXPECT_EQ(steps_.started[1].version, "2");
  EXPECT_EQ(steps_.started[1].digest, d2);
  EXPECT_EQ(steps_.started[1].repository, "apps/web");
  EXPECT_EQ(steps_.started[1].app_dir.path(), app_dir("web-2", "2"));
  // The pulls' blobs are gone once everything is installed.
  auto cache = app::scan_blob_cache(inputs().env);
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->blob_count, 0u);
  EXPECT_TRUE(reports().empty());
  // One login per pull, even though both versions come from the same repository.
  EXPECT_EQ(server_.calls("RegistryLogin").size(), 2u);
}

// The version "default" is treated as no version: the reference is "tool", not "tool:default", yet
// the directory is still named "default".
TEST_F(ConvergePassTest, NoVersionAndDefaultResolveTheBareName) {
  publish("job", "job", "latest", artifact("{}", "true"));
  publish("tool", "tool", "latest", artifact("{}", "true"));
  const PassOutcome outcome = run(summary({assignment("job"), assignment("tool", "default")}));
  ASSERT_EQ(outcome.kind, PassOutcome::Kind::Done);
  std::vector<std::string> references;
  for (const auto& r : server_.requests<v1::ResolveArtifactRequest>("ResolveArtifact")) {
    references.push_back(r.reference());
  }
  EXPECT_EQ(references, (std::vector<std::string>{"job", "tool"}));
  EXPECT_TRUE(std::filesystem::exists(app_dir("tool", "default") / "run.sh"));
}

// "a" and "c" resolve, "b" in the middle does not. No login at all means every reference is
// resolved before the first pull, so even "a", which came first, leaves no directory; the single
// report names "b".
TEST_F(ConvergePassTest, AResolveFailureOrAnUncheckableDigestStopsThePassBeforeAnyPull) {
  const struct {
    const char* name;
    std::function<void(ConvergePassTest&)> second;
    std::string detail;
  } cases[] = {
      {"refused", [](ConvergePassTest&) {}, "resolve: NotFound: no artifact b"},
      {"digest not sha256",
       [](ConvergePassTest& t) { t.resolve_to("b", "apps/b", "md5:abc"); },
       "resolve: invalid digest md5:abc"},
      {"digest in capitals",
       [](ConvergePassTest& t) { t.resolve_to("b", "apps/b", "sha256:" + std::string(64, 'A')); },
       "resolve: invalid digest sha256:" + std::string(64, 'A')},
  };
  publish("a", "a", "latest", artifact("{}", "a"));
  publish("c", "c", "latest", artifact("{}", "c"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Drops what the previous case stored, which the "refused" case needs to stay unresolved.
      // The lock has its own block because c.second may call resolve_to, which takes the same
      // mutex and would otherwise deadlock.
      std::lock_guard lock(mutex_);
      artifacts_.erase("b");
    }
    c.second(*this);
    // Reports pile up over the cases, so each one checks for exactly one more than before.
    const std::size_t before = reports().size();
    expect_failed(run(summary({assignment("a"), assignment("b"), assignment("c")})));
    const auto sent = reports();
    ASSERT_EQ(sent.size(), before + 1);
    expect_report(sent.back(), "b", "failed", "prepare-failed", c.detail);
  }
  // Checked once after the loop, as these records cover all three cases together.
  EXPECT_TRUE(server_.calls("RegistryLogin").empty());
  EXPECT_FALSE(std::filesystem::exists(app_dir("a", "default")));
  EXPECT_TRUE(steps_.installed.empty());
  EXPECT_TRUE(steps_.started.empty());
}

// An artifact counts as in place when the marker has the resolved digest and is installed, and the
// configuration file exists. The four runs below bring the logins to 1, 1, 2 and 3: the second run
// skips the pull, the third lacks the configuration, the fourth finds another digest.
TEST_F(ConvergePassTest, AnArtifactInPlaceIsNotPulledAgainButStillStarted) {
  const auto digest = publish("web", "web", "latest", artifact("{}", "echo web"));
  ASSERT_EQ(run(summary({assignment("web")})).kind, PassOutcome::Kind::Done);
  ASSERT_EQ(server_.calls("RegistryLogin").size(), 1u);
  const auto dir = app_dir_for(root_.path(), "web", "default");

  // Installed and in place: no login, no pull; still started.
  write_install_marker({digest, true}, dir);
  // Removed as a tracer: a pull would bring run.sh back, so its absence after the run proves there
  // was none. It also shows that a missing payload does not count against an artifact in place.
  std::filesystem::remove(app_dir("web", "default") / "run.sh");
  ASSERT_EQ(run(summary({assignment("web")})).kind, PassOutcome::Kind::Done);
  EXPECT_EQ(server_.calls("RegistryLogin").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(app_dir("web", "default") / "run.sh"));
  EXPECT_EQ(read_install_marker(dir), (InstallMarker{digest, true}));
  EXPECT_EQ(steps_.started.size(), 2u);

  // The same digest without its configuration file: pulled again, the marker rewritten.
  std::filesystem::remove(app_dir("web", "default") / "app.config.v1.json");
  ASSERT_EQ(run(summary({assignment("web")})).kind, PassOutcome::Kind::Done);
  EXPECT_EQ(server_.calls("RegistryLogin").size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(app_dir("web", "default") / "run.sh"));
  // The pull resets `installed` to false though the digest is the same, so a marker never claims
  // an install for files that were just replaced.
  EXPECT_EQ(read_install_marker(dir), (InstallMarker{digest, false}));

  // A marker of another digest: pulled again.
  write_install_marker({"sha256:" + std::string(64, '0'), true}, dir);
  ASSERT_EQ(run(summary({assignment("web")})).kind, PassOutcome::Kind::Done);
  EXPECT_EQ(server_.calls("RegistryLogin").size(), 3u);
  EXPECT_EQ(read_install_marker(dir), (InstallMarker{digest, false}));
}

// A link at an app's name or version directory, there before the pass or planted once the
// pass has decided to pull: the pull fails on it, nothing is written where it points and
// nothing is installed.
TEST_F(ConvergePassTest, ALinkBelowAppsFailsThePullAndNothingIsInstalled) {
  publish("web", "web", "latest", artifact("{}", "echo web"));
  const std::filesystem::path apps = root_.path() / "apps";
  // The first two links stand where the pass creates directories. The third replaces a directory
  // after that step, so the pull itself has to notice it.
  const struct {
    const char* link;  // below "apps"
    bool at_login;     // planted as the pull logs in, else before the pass
  } cases[] = {{"web", false}, {"web/default", false}, {"web/default", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + (c.at_login ? " at login" : ""));
    // Clears the directories and links of the case before; a link is removed itself, not followed.
    std::filesystem::remove_all(apps);
    test::TempDir outside;
    // Captures by value, as a copy of it may run later from the login handler. At login the
    // directory already exists, and create_symlink fails on an existing path, so remove_all has to
    // come first.
    auto plant = [link = apps / c.link, target = outside.path()] {
      std::filesystem::create_directories(link.parent_path());
      std::filesystem::remove_all(link);
      std::filesystem::create_symlink(target, link);
    };
    // Otherwise the hook of an earlier case would plant its link during this one.
    before_login_ = nullptr;
    if (c.at_login) {
      before_login_ = plant;
    } else {
      plant();
    }
    const std::size_t before = reports().size();
    expect_failed(run(summary({assignment("web")})));
    const auto sent = reports();
    ASSERT_EQ(sent.size(), before + 1);
    // Met as the directory is made, or by the pull's own walk.
    const std::string where =
        c.at_login ? "write " + (apps / "web/default/app.config.v1.json").string() : "create dir";
    expect_report(sent.back(), "web", "failed", "install-failed",
                  "pull: " + where + ": " + (apps / c.link).string() +
                      " is a symbolic link; payloads are never written through one");
    // The target stays empty, so the payload was not written through the link before the failure
    // either.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  }
  before_login_ = nullptr;
  EXPECT_TRUE(steps_.installed.empty());
  EXPECT_TRUE(steps_.started.empty());
}

// A link at the install marker or at the configuration reads as a missing file: the artifact
// is pulled again, which puts a file of its own in the link's place and leaves the file it
// pointed at as it was.
TEST_F(ConvergePassTest, ALinkAtTheMarkerOrTheConfigurationIsAMissingFile) {
  const auto digest = publish("web", "web", "latest", artifact(R"({"name":"web"})", "echo web"));
  ASSERT_EQ(run(summary({assignment("web")})).kind, PassOutcome::Kind::Done);
  const auto dir = app_dir("web", "default");
  // Each link points at content that would pass if it were followed: a marker with the right
  // digest and installed, or the very configuration published. A new login therefore shows that
  // the link itself was refused.
  const struct {
    const char* name;
    std::string content;  // of the file the link points at
  } cases[] = {
      {".qel-install.json", R"({"digest":")" + digest + R"(","installed":true})"},
      {"app.config.v1.json", R"({"name":"web"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pull of the previous case left `installed` false. Setting it to true makes the link the
    // one reason for pulling again.
    write_install_marker({digest, true}, dir);
    test::TempDir outside;
    const auto target = outside / "file";
    ASSERT_TRUE(rt::write_file_atomic(target, c.content, std::filesystem::perms::owner_read));
    // The regular file has to go first, since create_symlink does not replace an existing path.
    std::filesystem::remove(dir / c.name);
    std::filesystem::create_symlink(target, dir / c.name);
    const auto logins = server_.calls("RegistryLogin").size();
    ASSERT_EQ(run(summary({assignment("web")})).kind, PassOutcome::Kind::Done);
    EXPECT_EQ(server_.calls("RegistryLogin").size(), logins + 1);
    EXPECT_FALSE(std::filesystem::is_symlink(dir / c.name));
    EXPECT_EQ(read_install_marker(dir), (InstallMarker{digest, false}));
    EXPECT_EQ(rt::read_file(dir / "app.config.v1.json").value(), R"({"name":"web"})");
    // The pull replaced the link instead of writing through it, so the outside file keeps its
    // content.
    EXPECT_EQ(rt::read_file(target).value(), c.content);
  }
}

// All three cases resolve, then fail during the pull. Each change is applied after the summary is
// built, so it can alter the server, the resolved digest or the summary itself.
TEST_F(ConvergePassTest, PullFailuresAreReportedAsInstallFailures) {
  publish("web", "web", "latest", artifact("{}", "echo web"));
  const struct {
    const char* name;
    std::function<void(ConvergePassTest&, NodeSummary&)> change;
    std::string detail_start;
  } cases[] = {
      {"login refused",
       [](ConvergePassTest& t, NodeSummary&) {
         // Holds for a single call; the next login gets the fixture's handler again.
         t.server_.reply_once("RegistryLogin", Reply::status(7, "not yours"));
       },
       "pull: login: PermissionDenied: not yours"},
      {"a digest the registry does not hold",
       [](ConvergePassTest& t, NodeSummary&) {
         // Well formed, so it passes the digest check after resolving and fails only when the
         // registry is asked for it. The entry stays for the next case, which never reaches a
         // registry.
         t.resolve_to("web", "apps/web", "sha256:" + std::string(64, 'b'));
       },
       "pull: "},
      {"no registry at the server's address",
       [](ConvergePassTest&, NodeSummary& s) { s.server_url = "http://127.0.0.1:1/"; },
       "pull: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeSummary s = summary({assignment("web")});
    c.change(*this, s);
    const std::size_t before = reports().size();
    expect_failed(run(s));
    const auto sent = reports();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().reason(), "install-failed");
    EXPECT_TRUE(sent.back().detail().starts_with(c.detail_start)) << sent.back().detail();
    // The text after "pull: " is left open, but there has to be some, so a failure cannot be
    // reported without a cause.
    EXPECT_GT(sent.back().detail().size(), std::string_view("pull: ").size());
  }
  EXPECT_TRUE(steps_.installed.empty());
  EXPECT_EQ(logs_.count("pulled"), 0u);
}

// These failures come from the pulled configuration, so the pull itself succeeds and the pass
// stops before any install. A configuration that cannot be used is "config-invalid"; a valid one
// whose value cannot be had yet is "prepare-failed".
TEST_F(ConvergePassTest, ConfigurationAndParameterFailuresAreReportedWithTheirReasons) {
  const struct {
    const char* name;
    std::string config;
    std::string reason;
    std::string detail_start;
  } cases[] = {
      {"not JSON", "{", "config-invalid", "parse config: "},
      {"unknown source kind",
       R"({"params": {"properties": {"x": {"x-source": {"kind": "no.such"}}}}})",
       "config-invalid", ""},
      {"pool with no members yet",
       R"({"params": {"properties": {"x": {"x-source": {"kind": "peers.all"}}}}})",
       "prepare-failed", "internal zone unknown: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case an app of its own, app0 to app2, so no directory or marker of an earlier
    // case is met.
    const std::string name = "app" + std::to_string(n++);
    publish(name, name, "latest", artifact(c.config, "x"));
    const std::size_t before = reports().size();
    expect_failed(run(summary({assignment(name)})));
    const auto sent = reports();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().app(), name);
    EXPECT_EQ(sent.back().reason(), c.reason);
    EXPECT_TRUE(sent.back().detail().starts_with(c.detail_start)) << sent.back().detail();
    const auto events = logs_.events();
    // Nothing may be logged after this event, as the last one is taken.
    ASSERT_EQ(events.back().message, "sourced params failed");
    // The names differ between log and report: the log's "cause" is the report's reason, and the
    // log's "reason" is the report's detail.
    EXPECT_EQ(events.back().fields.at("cause"), c.reason);
    EXPECT_EQ(events.back().fields.at("reason"), sent.back().detail());
    EXPECT_EQ(events.back().fields.at("app"), name);
  }
  EXPECT_TRUE(steps_.installed.empty());
}

TEST_F(ConvergePassTest, AProviderGetsTheNodesIdsWhateverItsAssignmentSaid) {
  publish("plug", "plug", "latest", artifact("{}", "x"));
  AppAssignment a = assignment("plug");
  a.provider = true;
  // Two keys clash with the ids the pass fills in and one does not. The clashing values are
  // replaced by those of summary(), while "other" goes through unchanged.
  a.params = {{"node_id", "mine"}, {"pool_id", "theirs"}, {"other", "kept"}};
  ASSERT_EQ(run(summary({a})).kind, PassOutcome::Kind::Done);
  ASSERT_EQ(steps_.started.size(), 1u);
  EXPECT_EQ(steps_.started[0].assignment.params,
            (std::map<std::string, std::string>{
                {"node_id", "node-1"}, {"pool_id", "pool-id-1"}, {"other", "kept"}}));
}

// Unlike a failure, this outcome names the service it waits for and sends no report. "a" has no
// certificate and is pulled, yet not installed: sourced parameters are settled for all apps before
// the first install.
TEST_F(ConvergePassTest, ACertificateNotYetSignableBlocksThePassWithoutAReport) {
  publish("a", "a", "latest", artifact("{}", "x"));
  publish("tls", "tls", "latest",
          artifact(R"({"params": {"properties": {"cert": {"x-source": {"kind": "tls.cert"}}}}})",
                   "x"));
  server_.on("SignCertificate",
             [](const test::ReceivedCall&) { return Reply::status(9, "ca not issued yet"); });
  const PassOutcome outcome = run(summary({assignment("a"), assignment("tls")}));
  EXPECT_EQ(outcome.kind, PassOutcome::Kind::Blocked);
  // "cert" is the property's name in the configuration, and status 9 reads as FailedPrecondition.
  EXPECT_EQ(outcome.service, "SignCertificate for cert: FailedPrecondition: ca not issued yet");
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(std::filesystem::exists(app_dir("a", "default") / "run.sh"));
  EXPECT_TRUE(steps_.installed.empty());
}

// "a" comes first and ends the pass in each case, so "b" is never installed and nothing starts. A
// recorded reboot still counts as Done and reports nothing, whereas a reboot that could not be
// issued is a failure like a failed install.
TEST_F(ConvergePassTest, InstallOutcomesEndThePassAsTheySay) {
  publish("a", "a", "latest", artifact("{}", "x"));
  publish("b", "b", "latest", artifact("{}", "x"));
  const struct {
    const char* name;
    InstallOutcome first;
    PassOutcome::Kind kind;
    std::size_t reports;
  } cases[] = {
      {"failed",
       {InstallOutcome::Kind::Failed, {FailureReason::InstallFailed, "install: exit 3"}},
       PassOutcome::Kind::Blocked,
       1},
      {"reboot recorded", {InstallOutcome::Kind::Rebooted, {}}, PassOutcome::Kind::Done, 0},
      {"reboot failed",
       {InstallOutcome::Kind::RebootFailed,
        {FailureReason::InstallFailed, "install: reboot could not be issued"}},
       PassOutcome::Kind::Blocked,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // steps_ lives through all cases, so the list is emptied to show the installs of this run
    // alone.
    steps_.installed.clear();
    steps_.install_outcomes["a"] = c.first;
    const std::size_t before = reports().size();
    const PassOutcome outcome = run(summary({assignment("a"), assignment("b")}));
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_TRUE(outcome.started.empty());
    EXPECT_EQ(steps_.installed, (std::vector<std::string>{"a"}));
    ASSERT_EQ(reports().size(), before + c.reports);
    if (c.reports == 1) {
      // The detail reaches the report word for word, as the install step gave it.
      expect_report(reports().back(), "a", "failed", "install-failed", c.first.failure.detail);
    }
  }
  EXPECT_TRUE(steps_.started.empty());
  // The blob cache is kept for the pass that follows a reboot or a failure.
  auto cache = app::scan_blob_cache(inputs().env);
  ASSERT_TRUE(cache.has_value());
  EXPECT_GT(cache->blob_count, 0u);
}

// "a" and "c" run, "b" has already completed, "d" fails. The pass asks for a stop, which covers
// "a" and "c" but not "b". One report is sent, for "d"; the stopped apps get none.
TEST_F(ConvergePassTest, AFailedStartStopsTheAppsThisPassStarted) {
  for (const char* name : {"a", "b", "c", "d"}) publish(name, name, "latest", artifact("{}", "x"));
  steps_.start_outcomes["b"] = StartOutcome::Completed;
  steps_.start_outcomes["d"] =
      std::unexpected(AppFailure{FailureReason::StartFailed, "start: spawn: no such program"});
  const PassOutcome outcome =
      run(summary({assignment("a"), assignment("b"), assignment("c"), assignment("d")}));
  expect_failed(outcome);
  EXPECT_EQ(steps_.stopped, (std::vector<std::string>{"a", "c"}));
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  expect_report(sent[0], "d", "failed", "start-failed", "start: spawn: no such program");
}

// "Running" with a capital does not match and counts as not to be started, like "stopped". Both
// are still installed; the state decides about the start alone.
TEST_F(ConvergePassTest, OnlyAppsWhoseStateIsExactlyRunningStart) {
  for (const char* name : {"a", "b", "c"}) publish(name, name, "latest", artifact("{}", "x"));
  steps_.start_outcomes["c"] = StartOutcome::Completed;
  const PassOutcome outcome = run(summary(
      {assignment("a", std::nullopt, "stopped"), assignment("b", std::nullopt, "Running"),
       assignment("c")}));
  ASSERT_EQ(outcome.kind, PassOutcome::Kind::Done);
  EXPECT_TRUE(outcome.started.empty());  // c ended at once
  EXPECT_EQ(steps_.installed, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(steps_.started.size(), 1u);
  EXPECT_EQ(steps_.started[0].name, "c");
  // No app here gets values delivered on a running node, so the pass hands start() an empty
  // delivered_on.
  EXPECT_EQ(steps_.had_lookup, (std::vector<bool>{false}));
  EXPECT_TRUE(reports().empty());
}

// Both entries are reported "stopped", whatever state they asked for, and the second goes by
// "web-2". On a node that is not baking, a pass that succeeds sends no report.
TEST_F(ConvergePassTest, ABakingNodeInstallsAndReportsStoppedInsteadOfStarting) {
  publish("web", "web", "latest", artifact("{}", "x"));
  NodeSummary s = summary({assignment("web"), assignment("web", std::nullopt, "stopped")});
  s.baking = true;
  const PassOutcome outcome = run(s);
  ASSERT_EQ(outcome.kind, PassOutcome::Kind::Done);
  EXPECT_TRUE(outcome.started.empty());
  EXPECT_EQ(steps_.installed, (std::vector<std::string>{"web", "web-2"}));
  EXPECT_TRUE(steps_.started.empty());
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  expect_report(sent[0], "web", "stopped", "", "baking installed");
  expect_report(sent[1], "web-2", "stopped", "", "baking installed");
  // Logged once for the pass, not once per app.
  EXPECT_EQ(logs_.count("baking node: apps installed, stop reported"), 1u);
}

TEST_F(ConvergePassTest, TheRenewalDelayIsTheSoonestOfTheStartedAppsLeaves) {
  // A leaf of a day is due within 19 hours, one of 90 days only after 50 days.
  constexpr std::int64_t kDay = 86'400;
  test::TestCa ca;
  // The leaves are dated from the system clock, not from kNow, which serves the call proofs alone.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Holds `ca` by reference, so passes may run only while this test body does.
  server_.on("SignCertificate", [&ca, now](const test::ReceivedCall& call) {
    const auto purpose = call.request_as<v1::SignCertificateRequest>().purpose();
    // Any purpose other than "day" gets 90 days, which is 7,776,000 seconds.
    const std::int64_t lifetime = purpose == "day" ? kDay : 90 * kDay;
    return test::sign_certificate_handler(ca, {.not_before = now, .not_after = now + lifetime})(
        call);
  });
  for (const char* purpose : {"day", "long"}) {
    // The purpose is the one part that varies. It travels from the configuration to the signing
    // request, where the handler above picks the lifetime by it.
    const std::string config = std::string(R"({"params": {"properties": {"cert": {"x-source": )") +
                               R"({"kind": "tls.cert", "params": {"purpose": ")" + purpose +
                               R"("}}}}}})";
    publish(purpose, purpose, "latest", artifact(config, "x"));
  }
  publish("plain", "plain", "latest", artifact("{}", "x"));
  // The ranges do not overlap: a day's leaf is due before 68,400 seconds, a long one after
  // 4,320,000, so the delay tells which leaf was used. "day" comes first and last to show that
  // order does not matter, and a stopped "day" must not count.
  const struct {
    const char* name;
    std::vector<AppAssignment> apps;
    std::optional<std::pair<std::int64_t, std::int64_t>> seconds;  // bounds; none: no delay
  } cases[] = {
      {"day first", {assignment("day"), assignment("long")}, std::pair{0, 19 * 3600}},
      {"day last", {assignment("long"), assignment("plain"), assignment("day")},
       std::pair{0, 19 * 3600}},
      {"day not started", {assignment("long"), assignment("day", std::nullopt, "stopped")},
       std::pair{50 * kDay, 90 * kDay}},
      {"no leaf", {assignment("plain")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PassOutcome outcome = run(summary(c.apps));
    ASSERT_EQ(outcome.kind, PassOutcome::Kind::Done);
    // Has to hold before the delay is read below; without a leaf there is none.
    ASSERT_EQ(outcome.renewal_delay.has_value(), c.seconds.has_value());
    if (!c.seconds) continue;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(*outcome.renewal_delay).count();
    // Strictly above zero, so a fresh leaf is not due for renewal at once.
    EXPECT_GT(seconds, c.seconds->first);
    EXPECT_LT(seconds, c.seconds->second);
  }
}

}  // namespace
}  // namespace qel::agent
