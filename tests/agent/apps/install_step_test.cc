// The install step and the reboot handling with real install scripts, the reboot shim placed
// for real (this test executable acts as it) and the gRPC test server. A recording shutdown
// stands on PATH behind the shim: a phase that reaches it has missed the shim, and nothing can
// reach the machine's own restart.
#include "agent/apps/install_step.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "agent/apps/app_dir.h"
#include "agent/apps/secrets.h"
#include "app/lifecycle/phase_marker.h"
#include "app/params/param_map.h"
#include "app/self_exe.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "tests/support/agent_server.h"
#include "tests/support/command_doubles.h"
#include "tests/support/log_recorder.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The digest of the assigned artifact. The other one has the same form but differs in every digit,
// and stands for an install of another artifact.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kOlderDigest = "sha256:" + std::string(64, 'b');

// A file that is missing or cannot be opened reads as empty text, so "no file" and "empty file"
// look the same to the caller.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Flattens the three possible results into one comparable text: a failure with its reason and
// detail, a reboot request with its count, or "continue".
std::string reason_name(const InstallStepResult& r) {
  if (!r) return std::string(failure_reason_name(r.error().reason)) + " [" + r.error().detail + "]";
  if (*r) return "reboot " + std::to_string((*r)->count);
  return "continue";
}

class InstallStepTest : public ::testing::Test {
 protected:
  InstallStepTest() {
    fs::create_directories(prepared.app_dir.path());
    fs::create_directories(tmp);
    doubles.install("shutdown", 0);
    save_and_set("TMPDIR", tmp.string());
    // Unset so that a value inherited from the surrounding environment cannot reach the phases.
    save_and_set("QEL_REBOOT_REQUEST", std::nullopt);
    // With this value a reboot appends a line to the named file instead of restarting the machine;
    // tests read the file to see what was requested.
    save_and_set("QEL_REBOOT_EXEC", "fake:" + (data / "reboots").string());
    prepared.assignment.name = "web";
    prepared.name = "web";
    prepared.digest = kDigest;
    prepared.version = "default";
    reporter = AppReporter(client, "node-1", 7);
    secrets = std::make_shared<ServerSecretResolver>(client, "node-1");
  }
  // Runs even when an ASSERT ends a test early, so every test also checks that no phase reached
  // the recording shutdown. The environment belongs to the whole process, and later tests in it
  // would see whatever stayed set.
  ~InstallStepTest() override {
    EXPECT_EQ(doubles.calls(), std::vector<std::string>{}) << "a phase reached shutdown";
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // No value means that the variable is unset, which is different from setting it to empty text.
  void save_and_set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // The configuration as the pass read it.
  void write_config(const std::string& config) {
    auto parsed = app::parse_app_config(config);
    ASSERT_TRUE(parsed) << parsed.error().message();
    prepared.config = std::move(*parsed);
  }
  // A configuration whose install command is this shell text.
  void install_script(const std::string& script, const std::string& more = "") {
    // The configuration's install section names no command, so the step takes it from this file.
    // The temporary stream closes at the end of the statement, which puts the text on disk before
    // the step can read it.
    std::ofstream(prepared.app_dir.path() / "install-web.cmd") << script << "\n";
    write_config("{\"install\": {}" + more + "}");
  }
  fs::path marker_path() const { return prepared.app_dir.path() / ".qel-install.json"; }
  // False for a missing marker, for one not yet installed and for one with another digest, just
  // the cases in which the step would run the install again.
  bool install_marker_installed() const {
    auto marker = read_install_marker(prepared.app_dir);
    return marker && marker->installed && marker->digest == kDigest;
  }
  void write_marker(const std::string& digest, bool installed) {
    write_install_marker({digest, installed}, prepared.app_dir);
  }

  // The step with the app's parameters as the pass builds them.
  InstallStepResult install(std::filesystem::path data_dir = {}) {
    // Built anew on each call, so changes a test makes to the assignment or the configuration take
    // effect at the next install.
    prepared.params = app::build_param_map(prepared.assignment.params, prepared.config.params);
    // An empty path stands for the fixture's own data directory; only the test of a relative
    // directory passes another.
    if (data_dir.empty()) data_dir = data.path();
    return runtime.block_on(run_install_step(prepared, std::move(data_dir), secrets.get()));
  }
  // Runs the reboot handling alone. The count comes from the caller, so no install has to ask for
  // a reboot first.
  InstallOutcome reboot(std::uint32_t count) {
    return runtime.block_on(handle_install_reboot(prepared, count, reporter));
  }

  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests<v1::ReportAppStatusRequest>("ReportAppStatus")) {
      // An empty reason still keeps its separator, which is why the expected texts have two spaces
      // before "[]".
      out.push_back(r.app() + " " + r.status() + " " + r.reason() + " [" + r.detail() + "]");
    }
    return out;
  }
  // The install output's stdout lines, in order.
  std::vector<std::string> output() const {
    std::vector<std::string> out;
    for (const auto& e : logs.events()) {
      // Log events without a stream field are the agent's own messages and are left out.
      if (e.fields.count("stream") && e.fields.at("stream") == "stdout") out.push_back(e.message);
    }
    return out;
  }

  test::LogRecorder logs{"qel_agent=debug"};
  test::AgentTestServer server;
  rt::Runtime runtime{2};
  // Members are initialized in the order of declaration: "tmp" and "prepared" take paths from this
  // directory, and "client" needs the server's channel, so those must stay declared first.
  test::TempDir dir;
  test::TempDir data;
  fs::path tmp = dir / "tmp";
  test::CommandDoubles doubles{test::CommandDoubles::Path::First};
  std::map<std::string, std::optional<std::string>> saved;
  PassApp prepared{{}, {}, {}, {}, app_dir_for(dir.path(), "web", "default"), {}, {}, {}, {}};
  AgentServiceClient client{server.channel(), ProofSigner(test::signing_key(7)), ""};
  AppReporter reporter;  // the summary's, node-1 version 7
  std::shared_ptr<ServerSecretResolver> secrets;
};

TEST_F(InstallStepTest, TheMarkerDecidesWhetherTheInstallRuns) {
  // Each row gives the marker before the step and what must follow. With the older digest marked
  // installed, for example, the digests differ, so the script runs and the marker is rewritten
  // with the new digest. An app without an install command runs nothing but is marked installed
  // too.
  const struct {
    const char* name;
    std::optional<std::pair<std::string, bool>> marker;  // before the step
    std::string config;                                  // empty: an install script
    std::string result;
    bool runs;
    std::string marker_after;  // empty: none
  } cases[] = {
      // Installed: the phase does not run.
      {"installed", std::pair{kDigest, true}, "", "continue", false,
       R"({"digest":")" + kDigest + R"(","installed":true})"},
      {"no marker", std::nullopt, "", "continue", true,
       R"({"digest":")" + kDigest + R"(","installed":true})"},
      {"pulled, not installed", std::pair{kDigest, false}, "", "continue", true,
       R"({"digest":")" + kDigest + R"(","installed":true})"},
      // Installed, but another artifact: its install does not count.
      {"other digest", std::pair{kOlderDigest, true}, "", "continue", true,
       R"({"digest":")" + kDigest + R"(","installed":true})"},
      {"no install command", std::nullopt, "{}", "continue", false,
       R"({"digest":")" + kDigest + R"(","installed":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty directory; a "ran" file or marker left by the case before
    // would decide the result.
    fs::remove_all(prepared.app_dir.path());
    fs::create_directories(prepared.app_dir.path());
    if (c.marker) write_marker(c.marker->first, c.marker->second);
    if (c.config.empty()) {
      install_script("touch ran");
    } else {
      write_config(c.config);
    }
    EXPECT_EQ(reason_name(install()), c.result);
    EXPECT_EQ(fs::exists(prepared.app_dir.path() / "ran"), c.runs);
    EXPECT_EQ(read_text(marker_path()), c.marker_after);
  }
  // The step itself sends no app status; its result goes back to the caller.
  EXPECT_TRUE(reports().empty());
}

// An app directory that a link has replaced: neither marker nor directory is opened through
// the link, so the install fails and no phase runs where it points.
TEST_F(InstallStepTest, NoPhaseRunsThroughALinkedAppDirectory) {
  install_script("touch ran");
  const auto linked = prepared.app_dir.path();
  // The script moves along with the directory and could still be reached through the link, so only
  // the refusal to follow it keeps "ran" from appearing.
  fs::rename(linked, dir / "outside");
  fs::create_symlink(dir / "outside", linked);
  // Error 40 is ELOOP, which Linux also returns when an open that must not follow links meets one
  // as the last part of the path.
  EXPECT_EQ(reason_name(install()),
            "install-failed [install: app directory: Too many levels of symbolic links (os "
            "error 40)]");
  EXPECT_FALSE(fs::exists(dir / "outside/ran"));
  EXPECT_FALSE(fs::exists(dir / "outside/.qel-install.json"));
}

TEST_F(InstallStepTest, FailedInstallLeavesTheMarkerAndNoSecretFile) {
  server.set_secrets({{"secret://token", "s3cret"}});
  // The parameter is only a reference, which the server resolves to the value. As the schema marks
  // it sensitive, the phase receives the path of a file in TOKEN_FILE.
  prepared.assignment.params["token"] = "secret://token";
  const std::string schema = R"(, "params": {"properties": {"token": {"sensitive": true}}})";
  // Success, a failing exit code and a timeout must all clean up alike. In the last case exec lets
  // sleep take over the shell's process, so the shell has no child that could outlive the timeout.
  const struct {
    const char* ending;
    std::string timeout;
    std::string result;
  } cases[] = {
      {"exit 0", "", "continue"},
      {"exit 3", "", "install-failed [install: install phase exited with exit code: 3]"},
      {"exec sleep 30", R"(, "timeout": "1s")", "install-failed [install: install phase timed out]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    // The successful case leaves an installed marker, and with it the next case would skip its
    // install.
    fs::remove(marker_path());
    write_config(R"({"install": {"command": "echo \"$TOKEN_FILE\"; cat \"$TOKEN_FILE\" > copy; )" +
                 std::string(c.ending) + "\"" + c.timeout + "}" + schema + "}");
    logs.take();
    // Counted before the run, so that exactly one further line is known to be the path this run
    // printed.
    const auto before = output().size();
    EXPECT_EQ(reason_name(install()), c.result);
    ASSERT_EQ(output().size(), before + 1);
    const fs::path secret_file = output().back();
    // The copy proves that the secret file existed and was readable during the phase; the next
    // check shows that it is gone afterwards.
    EXPECT_EQ(read_text(prepared.app_dir.path() / "copy"), "s3cret");
    EXPECT_FALSE(fs::exists(secret_file)) << secret_file;
    EXPECT_EQ(fs::exists(marker_path()), c.result == "continue");
  }
}

TEST_F(InstallStepTest, SpentBudgetWarnsAndTheShimRefuses) {
  // Five recorded reboots use up the budget of five. The install still runs, only a further
  // request is refused.
  ASSERT_TRUE(app::write_phase_marker(data.path(), {"web", "default", "install", 5, true}));
  install_script("echo running; shutdown /r /t 0; echo \"shim said $?\"");
  // The shim's exit code 1 does not end the script. The echo after it succeeds, so the phase exits
  // with 0 and the install counts as done.
  EXPECT_EQ(reason_name(install()), "continue");
  const auto messages = logs.messages("qel_agent::apps");
  const auto warning = std::find(messages.begin(), messages.end(),
                                 "app web install has spent its reboot budget (5/5); further "
                                 "reboot requests are refused");
  const auto running = std::find(messages.begin(), messages.end(), "running");
  ASSERT_NE(warning, messages.end());
  // Both iterators point into the same list, so this checks that the warning was logged before the
  // command's first output.
  EXPECT_LT(warning, running);
  const auto event = logs.find(*warning);
  EXPECT_EQ(event->fields.at("reboots"), "5");
  EXPECT_EQ(event->fields.at("cap"), "5");
  EXPECT_EQ(output(), (std::vector<std::string>{"running", "shim said 1"}));
  EXPECT_FALSE(fs::exists(data / "reboots"));
}

// Without its shim a phase's shutdown would reach the system's own (here the recording double
// behind the shim directory): a shim that cannot be placed fails the install before its
// command runs, and the reboot history stays as it was.
TEST_F(InstallStepTest, AShimThatCannotBePlacedFailsTheInstallBeforeItsCommand) {
  // The shim is this very executable, so its path is part of the expected error text.
  const auto exe = app::running_executable();
  ASSERT_TRUE(exe.has_value());
  const auto shim_dir = data / "reboot-shim";
  // Each row blocks the shim in another way: a directory that is not empty cannot be replaced by a
  // file, and a plain file cannot serve as the shim's directory.
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string detail;
  } cases[] = {
      {"a directory with an entry at the shim's place",
       [&] { fs::create_directories(shim_dir / "shutdown" / "keep"); },
       "install: reboot state: install " + exe->string() + " as " +
           (shim_dir / "shutdown").string() + ": Directory not empty (os error 39)"},
      {"a file at the shim directory's place", [&] { std::ofstream(shim_dir) << "x\n"; },
       "install: reboot state: create " + shim_dir.string() + ": Not a directory (os error 20)"},
  };
  // A history with two reboots. It is compared byte for byte after the failure, so a count raised
  // to 3 or a cleared request would show.
  const std::string earlier =
      R"({"app":"web","version":"default","phase":"install","reboot_count":2,"requested":true})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Removes what the previous case planted; the second case needs a plain file where the first
    // made a directory.
    fs::remove_all(shim_dir, ignored);
    c.plant();
    std::ofstream(data / "phase-reboot.json") << earlier;
    // The script touches its file before it asks for the reboot, so a missing "ran" means that the
    // command never started.
    install_script("touch ran; shutdown -r now");
    EXPECT_EQ(reason_name(install()), "install-failed [" + c.detail + "]");
    EXPECT_FALSE(fs::exists(prepared.app_dir.path() / "ran"));
    EXPECT_EQ(read_text(data / "phase-reboot.json"), earlier);
    EXPECT_FALSE(install_marker_installed());
  }
}

// The agent started with a relative data directory: the phase, which runs in its app
// directory, still finds the shim first on its PATH.
TEST_F(InstallStepTest, ARelativeDataDirectoryStillPutsTheShimFirst) {
  const auto cwd = fs::current_path();
  // From the parent directory, the last part of the data path is a valid relative path to the same
  // place.
  fs::current_path(data.path().parent_path());
  install_script("shutdown -r now");
  auto outcome = install(data.path().filename());
  // The working directory is restored before the first check, since it belongs to the whole
  // process and the fixture does not put it back.
  fs::current_path(cwd);
  EXPECT_EQ(reason_name(outcome), "reboot 1");
  // Read through the absolute path, which shows that the relative one led to the same directory.
  EXPECT_EQ(app::read_phase_marker(data.path()),
            (app::PhaseMarker{"web", "default", "install", 1, true}));
}

TEST_F(InstallStepTest, RebootRequestIsAnnouncedAndRecorded) {
  prepared.name = "web-2";  // the unique name goes into reports and the request line
  // The script file still carries the assigned name "web" and is found although the unique name is
  // now "web-2".
  install_script("shutdown /r /t 0");
  EXPECT_EQ(reason_name(install()), "reboot 1");
  // An install that asks for a reboot is not finished. Without a marker it runs again after the
  // restart.
  EXPECT_FALSE(fs::exists(marker_path()));

  EXPECT_EQ(reboot(1).kind, InstallOutcome::Kind::Rebooted);
  EXPECT_EQ(read_text(data / "reboots"), "web-2 install\n");
  EXPECT_EQ(reports(), (std::vector<std::string>{"web-2 rebooting  []"}));
  EXPECT_TRUE(logs.find("app web-2 install requests reboot (1/5)"));
  EXPECT_FALSE(logs.find("could not announce the reboot; restarting anyway"));

  // A refused announcement only warns.
  server.reply_once("ReportAppStatus", test::Reply::status(7, "denied"));
  EXPECT_EQ(reboot(2).kind, InstallOutcome::Kind::Rebooted);
  // The file gains a second line, so the reboot went ahead in spite of the refusal.
  EXPECT_EQ(read_text(data / "reboots"), "web-2 install\nweb-2 install\n");
  EXPECT_TRUE(logs.find("could not announce the reboot; restarting anyway"));

  // After the reboot the install runs again, now without a request: installed.
  install_script("true");
  EXPECT_EQ(reason_name(install()), "continue");
  EXPECT_TRUE(install_marker_installed());
  // Finishing the install also clears the reboot history, so earlier requests no longer count
  // against the budget.
  EXPECT_FALSE(app::read_phase_marker(data.path()));
}

TEST_F(InstallStepTest, RebootThatCannotBeIssuedIsAnInstallFailure) {
  // The parent directory does not exist, so the request line cannot be written and the reboot
  // counts as not issued.
  save_and_set("QEL_REBOOT_EXEC", "fake:" + (data / "missing" / "reboots").string());
  const InstallOutcome outcome = reboot(2);
  EXPECT_EQ(outcome.kind, InstallOutcome::Kind::RebootFailed);
  EXPECT_EQ(outcome.failure,
            (AppFailure{FailureReason::InstallFailed, "install: reboot could not be issued"}));
  EXPECT_TRUE(logs.find("app web install asked for a reboot but this node would not restart; "
                        "the install re-runs on the next pass"));
  // The announcement goes out before the reboot is tried, so the server has it even though the
  // restart failed.
  EXPECT_EQ(reports(), (std::vector<std::string>{"web rebooting  []"}));
  EXPECT_FALSE(fs::exists(marker_path()));
}

}  // namespace
}  // namespace qel::agent
