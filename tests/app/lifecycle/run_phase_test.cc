#include "app/lifecycle/run_phase.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/lifecycle/phase_marker.h"
#include "app/process/secret_resolver.h"
#include "rt/fs.h"
#include "rt/runtime.h"
#include "tests/support/command_doubles.h"
#include "tests/support/eventually.h"
#include "tests/support/proc_state.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Line {
  OutputStream stream;
  std::string text;
  friend bool operator==(const Line&, const Line&) = default;
};

class Lines {
 public:
  OutputLineCallback callback() {
    return make_output_callback([this](OutputStream stream, std::string_view text) {
      std::lock_guard lock(mu_);
      lines_.push_back({stream, std::string(text)});
    });
  }
  std::vector<Line> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(OutputStream stream, std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.stream == stream && l.text == text) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Kills a process the phase left behind, by the pid it recorded in a file.
class LeftBehind {
 public:
  explicit LeftBehind(fs::path pid_file) : pid_file_(std::move(pid_file)) {}
  ~LeftBehind() {
    std::ifstream in(pid_file_);
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
  }

 private:
  fs::path pid_file_;
};

// An app directory, a reboot directory and a private temporary directory (for the install
// run's parameter files). A recording shutdown stands on PATH behind the shim directory: a
// phase that reaches it has missed the shim, and nothing can reach the machine's own.
class RunPhaseTest : public ::testing::Test {
 protected:
  RunPhaseTest() {
    fs::create_directories(app_dir_);
    fs::create_directories(tmp_);
    doubles_.install("shutdown", 0);
    save_and_set("TMPDIR", tmp_.string());
    save_and_set("QEL_REBOOT_REQUEST", std::nullopt);
  }
  ~RunPhaseTest() override {
    EXPECT_EQ(doubles_.calls(), std::vector<std::string>{}) << "a phase reached shutdown";
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void save_and_set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

  RebootShim prepare() {
    auto shim = prepare_reboot_shim(data_.path(), "web", "1.2", "install");
    EXPECT_TRUE(shim.has_value()) << shim.error().message();
    return *shim;
  }

  PhaseRun install(std::optional<CommandValue> command, std::optional<std::string> timeout = {}) {
    PhaseRun run;
    run.phase = "install";
    run.app = "web";
    run.record = CommandPhase{std::move(command), std::move(timeout)};
    run.app_dir = app_dir_;
    run.version = "1.2";
    run.shim = prepare();
    run.on_line = lines_.callback();
    return run;
  }

  AppResult<RebootCheck> run(PhaseRun phase) { return rt_.block_on(run_phase(std::move(phase))); }

  std::vector<std::string> temporary_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().string());
    return out;
  }
  // Records the phase's lines; its line "started" cancels `stop` when `cancels` is true.
  OutputLineCallback stopping_at_started(const rt::CancellationToken& stop, bool cancels) {
    auto lines = lines_.callback();
    return make_output_callback([stop, cancels, lines](OutputStream s, std::string_view text) {
      if (cancels && text == "started") stop.cancel();
      (*lines)(s, text);
    });
  }

  bool has_marker() const { return fs::exists(data_ / "phase-reboot.json"); }
  bool has_request() const { return fs::exists(data_ / "reboot-request"); }

  static ParamEntries file_param(const std::string& name, const std::string& value) {
    ParamEntries entries;
    entries[name] = ParamEntry{name, ParamValue::text(value), true, ParamLifetime::runtime};
    return entries;
  }

  test::TempDir dir_;
  fs::path app_dir_ = dir_ / "apps" / "web" / "1.2";
  fs::path tmp_ = dir_ / "tmp";
  test::TempDir data_;
  test::CommandDoubles doubles_{test::CommandDoubles::Path::First};
  std::map<std::string, std::optional<std::string>> saved_;
  Lines lines_;
  rt::Runtime rt_{2};
};

TEST_F(RunPhaseTest, NoCommandRunsNothingAndEndsTheRebootHistory) {
  for (auto record :
       {std::optional<CommandPhase>(), std::optional(CommandPhase{std::nullopt, "5m"})}) {
    auto phase = install(std::nullopt);
    phase.record = record;
    ASSERT_TRUE(has_marker());
    auto r = run(std::move(phase));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, RebootCheck::none());
    EXPECT_FALSE(has_marker());
    // Nothing to run needs no shim, and so no copy of the agent.
    EXPECT_FALSE(fs::exists(data_ / "reboot-shim"));
  }
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(RunPhaseTest, RunsInTheAppDirectoryWithItsVariablesAndBothStreams) {
  auto phase = install(CommandValue::shell(
      "pwd -P; echo \"v=$APP_VERSION\"; cat \"$SETTINGS_FILE\"; echo; echo oops >&2; "
      "case \"$PATH\" in \"$SHIM\":*) echo shim first;; esac"));
  phase.entries = file_param("settings", "mode=fast");
  phase.entries["shim"] = ParamEntry{"shim", ParamValue::text((data_ / "reboot-shim").string())};
  auto r = run(std::move(phase));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, RebootCheck::none());
  EXPECT_TRUE(lines_.has(OutputStream::Stdout, fs::canonical(app_dir_).string()));
  EXPECT_TRUE(lines_.has(OutputStream::Stdout, "v=1.2"));
  EXPECT_TRUE(lines_.has(OutputStream::Stdout, "mode=fast"));
  EXPECT_TRUE(lines_.has(OutputStream::Stdout, "shim first"));
  EXPECT_TRUE(lines_.has(OutputStream::Stderr, "oops"));
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
  EXPECT_FALSE(has_marker());
}

TEST_F(RunPhaseTest, TheTimeLimitKillsThePhase) {
  // "0s" is a limit of zero, not the absence of one.
  for (const char* limit : {"1s", "0s"}) {
    SCOPED_TRACE(limit);
    auto phase = install(CommandValue::shell("echo \"$SETTINGS_FILE\"; exec sleep 30"), limit);
    phase.entries = file_param("settings", "x");
    auto r = run(std::move(phase));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "install phase timed out");
    EXPECT_EQ(temporary_files(), std::vector<std::string>{});
    EXPECT_FALSE(has_marker());
  }
}

TEST_F(RunPhaseTest, AFailedPhaseNeverLeavesARebootBehind) {
  // A phase script wins over the document's command; ".cmd" runs through the platform shell.
  std::ofstream(app_dir_ / "install-web.cmd") << "shutdown /r /t 0\nexit 3\n";
  auto r = run(install(CommandValue::shell("exit 0")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "install phase exited with exit code: 3");
  EXPECT_TRUE(lines_.has(OutputStream::Stdout,
                         "qel: reboot requested; the runtime restarts this node after the phase"));
  EXPECT_FALSE(has_marker());
  EXPECT_FALSE(has_request());
}

TEST_F(RunPhaseTest, FailuresBeforeTheProcessRuns) {
  // A program that is not there.
  auto r = run(install(CommandValue::argv({"qel-no-such-program"})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "run install phase: No such file or directory (os error 2)");
  EXPECT_FALSE(has_marker());

  // A reference that cannot be filled: the parameter files already written go too.
  auto phase = install(CommandValue::argv({"touch", "${NOPE}"}));
  phase.entries = file_param("settings", "x");
  r = run(std::move(phase));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lifecycle command references unset variable NOPE");
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
  EXPECT_FALSE(has_marker());

  // A timeout that does not parse: nothing is written or run, the reboot state stays.
  phase = install(CommandValue::shell("touch ran"), "soon");
  phase.entries = file_param("settings", "x");
  r = run(std::move(phase));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid timeout soon");
  EXPECT_FALSE(fs::exists(app_dir_ / "ran"));
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
  EXPECT_TRUE(has_marker());
}

TEST_F(RunPhaseTest, ARestartRequestGoesThroughThePlacedShimWithinTheBudget) {
  auto r = run(install(CommandValue::shell("shutdown /r /t 0")));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, RebootCheck::requested(1));
  EXPECT_FALSE(has_request());
  EXPECT_EQ(read_phase_marker(data_.path()), (PhaseMarker{"web", "1.2", "install", 1, true}));

  ASSERT_TRUE(write_phase_marker(data_.path(), {"web", "1.2", "install", 5, true}));
  auto spent = install(CommandValue::shell("shutdown /r /t 0"));
  EXPECT_EQ(spent.shim->request_path, std::nullopt);
  r = run(std::move(spent));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "install phase exited with exit code: 1");
  EXPECT_TRUE(lines_.has(OutputStream::Stderr, "qel: reboot budget exhausted; request refused"));
  EXPECT_FALSE(has_request());
}

// Something the phase starts in the background keeps its output open: the run still ends,
// once the drain limit has passed, with the phase's own outcome and the lines written before.
// What it writes later is read and dropped: it runs on, never killed by a closed pipe.
TEST_F(RunPhaseTest, OutputHeldOpenByABackgroundProcessIsNotWaitedForLong) {
  const struct {
    const char* name;
    const char* tail;
    std::optional<std::string> error;
  } cases[] = {
      {"phase succeeds", "exit 0", std::nullopt},
      {"phase fails", "exit 4", "install phase exited with exit code: 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid_file = dir_ / (std::string(c.name) + ".pid");
    const auto ticks = dir_ / (std::string(c.name) + ".ticks");
    LeftBehind background(pid_file);
    auto phase = install(
        CommandValue::shell("echo before; echo also >&2; (while :; do echo tick >&2; echo x >> '" +
                            ticks.string() + "'; sleep 0.02; done) & echo $! > '" +
                            pid_file.string() + "'; printf unfinished; " + c.tail));
    phase.drain_limit = 200ms;
    auto r = run(std::move(phase));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    const auto delivered = lines_.all().size();
    EXPECT_TRUE(lines_.has(OutputStream::Stdout, "before"));
    EXPECT_TRUE(lines_.has(OutputStream::Stderr, "also"));
    EXPECT_FALSE(lines_.has(OutputStream::Stdout, "unfinished"));

    // The background loop writes on after the run, and nothing of it is delivered.
    const auto count = [&] {
      const auto text = rt::read_file(ticks).value_or("");
      return static_cast<std::size_t>(std::ranges::count(text, '\n'));
    };
    const auto at_end = count();
    EXPECT_TRUE(rt::testing::eventually_blocking([&] { return count() >= at_end + 20; }))
        << "the background process stopped writing at " << count();
    std::ifstream in(pid_file);
    int pid = 0;
    in >> pid;
    EXPECT_FALSE(test::process_ended(pid));
    EXPECT_EQ(lines_.all().size(), delivered);
  }
}

// Records what a phase run tells of its process group, and whether a file the phase's command
// makes was there when the start was told.
class RecordingGroups final : public GroupWatch {
 public:
  RecordingGroups() = default;
  explicit RecordingGroups(fs::path made_by_command) : made_by_command_(std::move(made_by_command)) {}

  bool started(int pid, std::optional<std::uint64_t>) override {
    // A command let run too early needs a moment to make its file: looking at once would miss
    // it. The order is right only when the file stays absent throughout.
    const bool made =
        !made_by_command_.empty() &&
        rt::testing::eventually_blocking([&] { return fs::exists(made_by_command_); }, 1s);
    std::lock_guard lock(mu_);
    events_.push_back("started " + std::to_string(pid));
    made_before_start_ = made;
    return true;
  }
  bool made_before_start() const {
    std::lock_guard lock(mu_);
    return made_before_start_;
  }
  void ended(int pid) override {
    std::lock_guard lock(mu_);
    events_.push_back("ended " + std::to_string(pid));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  const fs::path made_by_command_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  bool made_before_start_ = false;
};

// A phase that passes its time limit, or runs when the agent stops, takes its whole process
// group with it: what it started in the background goes too.
TEST_F(RunPhaseTest, ATimedOutOrStoppedPhaseTakesItsGroupWithIt) {
  enum class Stop { Never, WhileRunning, Before };
  const struct {
    const char* name;
    std::optional<std::string> timeout;
    Stop stop;
    const char* error;
  } cases[] = {
      {"time limit", "1s", Stop::Never, "install phase timed out"},
      {"agent stops", std::nullopt, Stop::WhileRunning,
       "install phase stopped: the agent is stopping"},
      {"agent stopped before", "5m", Stop::Before, "install phase stopped: the agent is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child_file = dir_ / (std::string(c.name) + ".child");
    LeftBehind child(child_file);
    auto phase = install(CommandValue::shell("sleep 600 & echo $! > '" + child_file.string() +
                                             "'; echo started; exec sleep 600"),
                         c.timeout);
    auto recording = std::make_shared<RecordingGroups>();
    auto& groups = *recording;
    phase.groups = recording;
    rt::CancellationToken stop;
    if (c.stop == Stop::Before) stop.cancel();
    phase.stop = stop;
    phase.on_line = stopping_at_started(stop, c.stop == Stop::WhileRunning);
    auto r = run(std::move(phase));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(has_marker());
    if (c.stop == Stop::Before) {
      EXPECT_FALSE(fs::exists(child_file));
      EXPECT_EQ(groups.events(), std::vector<std::string>{});
      continue;
    }
    std::ifstream in(child_file);
    int pid = 0;
    ASSERT_TRUE(in >> pid);
    EXPECT_TRUE(rt::testing::eventually_blocking([&] { return test::process_ended(pid); }));
    const auto events = groups.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].starts_with("started "));
    EXPECT_EQ(events[1], "ended " + events[0].substr(8));
  }
}

// The group is told before the phase's command runs, so a record of it is in place first; it is
// told of the end once the process is reaped.
TEST_F(RunPhaseTest, TheGroupIsToldBeforeTheCommandRuns) {
  const auto made = dir_ / "made";
  auto phase = install(CommandValue::shell("touch '" + made.string() + "'"));
  auto groups = std::make_shared<RecordingGroups>(made);
  phase.groups = groups;
  ASSERT_TRUE(run(std::move(phase)).has_value());
  EXPECT_TRUE(fs::exists(made));
  const auto events = groups->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "ended " + events[0].substr(8));
  EXPECT_FALSE(groups->made_before_start()) << "the command ran before its group was told";
}

// A phase that passes its time limit or is stopped gets the grace of a stop: SIGTERM, then up to
// the grace for every process of its group to end. A server its shell runs without `exec`
// finishes its shutdown; a process deaf to SIGTERM goes when the grace ends.
TEST_F(RunPhaseTest, AStoppedPhasesGroupGetsItsGrace) {
  const std::string slow_server =
      "sh -c 'trap \"sleep 1; echo shut down > done; exit 0\" TERM; echo started;"
      " while :; do sleep 0.1; done'; echo ended";
  const std::string deaf_member =
      "sh -c 'trap \"\" TERM; echo $$ > member; echo started; while :; do sleep 0.1; done'";
  const struct {
    const char* name;
    std::string script;
    std::optional<std::string> timeout;
    std::chrono::milliseconds grace;
    const char* error;
  } cases[] = {
      {"time limit", slow_server, "2s", 30s, "install phase timed out"},
      {"agent stops", slow_server, std::nullopt, 30s,
       "install phase stopped: the agent is stopping"},
      {"deaf to SIGTERM", deaf_member, std::nullopt, 200ms,
       "install phase stopped: the agent is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(app_dir_ / "done");
    fs::remove(app_dir_ / "member");
    auto phase = install(CommandValue::shell(c.script), c.timeout);
    phase.stop_grace = c.grace;
    rt::CancellationToken stop;
    phase.stop = stop;
    phase.on_line = stopping_at_started(stop, !c.timeout);
    auto r = run(std::move(phase));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    if (c.script == slow_server) {
      EXPECT_EQ(rt::read_file(app_dir_ / "done").value_or(""), "shut down\n");
      continue;
    }
    LeftBehind left(app_dir_ / "member");
    const int member = std::atoi(rt::read_file(app_dir_ / "member").value_or("").c_str());
    ASSERT_GT(member, 0);
    EXPECT_TRUE(rt::testing::eventually_blocking([&] { return test::process_ended(member); }));
  }
}

// A stopped phase has one bound for its group's grace and its output's drain: a phase deaf to
// SIGTERM takes the whole grace, and a process outside its group (a session of its own) that
// holds the output open adds no drain on top. The drain limit is far beyond the test's wait, so
// a drain that took it would show; the lines written before the stop are delivered.
TEST_F(RunPhaseTest, AStoppedPhasesGraceAndDrainShareOneBound) {
  const struct {
    const char* name;
    std::optional<std::string> timeout;
    const char* error;
  } cases[] = {
      {"time limit", "2s", "install phase timed out"},
      {"agent stops", std::nullopt, "install phase stopped: the agent is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outside = dir_ / (std::string(c.name) + ".outside");
    LeftBehind holder(outside);
    // The holder has left the group before the phase says it started.
    const std::string file = "'" + outside.string() + "'";
    auto phase = install(
        CommandValue::shell("setsid sh -c \"echo \\$\\$ > " + file + "; exec sleep 600\" & " +
                            "trap '' TERM; while [ ! -s " + file + " ]; do sleep 0.01; done; " +
                            "echo before; echo started; while :; do sleep 0.1; done"),
        c.timeout);
    phase.stop_grace = 1s;
    phase.drain_limit = 1h;
    rt::CancellationToken stop;
    phase.stop = stop;
    phase.on_line = stopping_at_started(stop, !c.timeout);
    auto task = rt::spawn(rt_.executor(), run_phase(std::move(phase)));
    const bool in_time = rt::testing::eventually_blocking([&] { return task.is_finished(); });
    EXPECT_TRUE(in_time) << "the phase's outcome waited for its output past the grace";
    if (!in_time) {
      // Closes the output: the outcome comes now.
      ASSERT_TRUE(rt::testing::eventually_blocking([&] { return fs::exists(outside); }));
      std::ifstream in(outside);
      int pid = 0;
      if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
    auto r = rt_.block_on(task.join());
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), c.error);
    EXPECT_TRUE(lines_.has(OutputStream::Stdout, "before"));
  }
}

TEST(RunPhaseReboot, FinishingWithoutAShimKeepsTheOutcome) {
  EXPECT_EQ(finish_phase_reboot(std::nullopt, {}), RebootCheck::none());
  auto failed = finish_phase_reboot(
      std::nullopt, std::unexpected(AppError(AppErrorKind::Other, "install phase timed out")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "install phase timed out");
}

}  // namespace
}  // namespace qel::app
