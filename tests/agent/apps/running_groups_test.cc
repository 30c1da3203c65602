#include "agent/apps/running_groups.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/process/proc_stat.h"
#include "rt/fs.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/log_recorder.h"
#include "tests/support/proc_state.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell leading a process group of its own (setsid), with a member in the background whose
// pid it prints; `ignore_term` makes both ignore SIGTERM.
class Group {
 public:
  explicit Group(bool ignore_term = false)
      : leader_({"setsid", "sh", "-c",
                 std::string(ignore_term ? "trap '' TERM; " : "") +
                     "sleep 600 & echo $!; exec sleep 600"},
                {}) {
    EXPECT_TRUE(leader_.wait_for_out("\n", 10s)) << leader_.err_so_far();
    member_ = std::atoi(leader_.out_so_far().c_str());
  }

  int pid() const { return leader_.pid(); }
  int member() const { return member_; }
  bool ended() const { return test::process_ended(pid()) && test::process_ended(member_); }
  bool running() const { return !test::process_ended(pid()) && !test::process_ended(member_); }
  ~Group() {
    if (member_ > 0) ::kill(member_, SIGKILL);
  }

 private:
  test::ChildProcess leader_;
  int member_ = 0;
};

std::optional<std::uint64_t> read_proc_stat_start(int pid) {
  const auto stat = app::read_proc_stat(pid);
  return stat ? std::optional(stat->start_time) : std::nullopt;
}

GroupRecord read_record(const fs::path& file) {
  auto bytes = rt::read_file(file);
  EXPECT_TRUE(bytes.has_value()) << file;
  auto record = decode_group_record(bytes.value_or(""));
  EXPECT_TRUE(record.has_value()) << record.error().message();
  return record.value_or(GroupRecord{});
}

TEST(RunningGroups, TheRecordFollowsWhatRunsAndSurvivesInTheDataDirectory) {
  test::TempDir dir;
  const auto file = dir / "process-groups.json";
  Group app;
  Group phase;
  RunningGroups groups;
  groups.add(app.pid(), "app web");  // before open: held, then written with the first write
  groups.open(file);
  groups.add(phase.pid(), "install phase of db");
  auto record = read_record(file);
  ASSERT_EQ(record.groups.size(), 2u);
  EXPECT_FALSE(record.boot_id.empty());
  EXPECT_EQ(record.groups[0].pid, app.pid());
  EXPECT_EQ(record.groups[0].what, "app web");
  EXPECT_GT(record.groups[0].start_time, 0u);
  EXPECT_EQ(record.groups[1].what, "install phase of db");

  // An end is written without being waited for.
  groups.remove(phase.pid());
  ASSERT_TRUE(rt::testing::eventually_blocking([&] { return read_record(file).groups.size() == 1; }));
  EXPECT_EQ(read_record(file).groups[0].pid, app.pid());
  // Written whole each time: no temporary file stays beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"process-groups.json"});
}

// Word of an end that comes late (a start given up while its group was being recorded) never
// takes the entry of another process that was given the same pid since: a watch's end names the
// process by its start time too.
TEST(RunningGroups, AnEndTakesOnlyTheEntryOfTheProcessItNames) {
  test::TempDir dir;
  const auto file = dir / "process-groups.json";
  Group app;
  RunningGroups groups;
  groups.open(file);
  RunningGroups::Watch watch(groups, "app web");
  const auto start_time = read_proc_stat_start(app.pid());
  ASSERT_TRUE(watch.started(app.pid(), start_time));
  const auto recorded = read_record(file);
  ASSERT_EQ(recorded.groups.size(), 1u);
  EXPECT_EQ(recorded.groups[0].start_time, start_time);
  groups.remove(app.pid(), *start_time + 1);  // another process, that pid
  watch.ended(app.pid());
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return read_record(file).groups.empty(); }));
}

// A watch records the start time it is given, read while the child was certainly unreaped,
// and reads nothing of the pid itself: by the time it is told, a child given up meanwhile may
// be reaped and its pid another process's (here, the test's own).
TEST(RunningGroups, AWatchRecordsTheStartTimeItIsGivenNotWhatThePidNamesNow) {
  test::TempDir dir;
  const auto file = dir / "process-groups.json";
  RunningGroups groups;
  groups.open(file);
  RunningGroups::Watch watch(groups, "app web");
  const int reused = ::getpid();
  ASSERT_TRUE(watch.started(reused, 12345));
  auto recorded = read_record(file);
  ASSERT_EQ(recorded.groups.size(), 1u);
  EXPECT_EQ(recorded.groups[0].pid, reused);
  EXPECT_EQ(recorded.groups[0].start_time, 12345u);
  watch.ended(reused);
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return read_record(file).groups.empty(); }));

  // A child whose start time could not be read is not recorded, but still runs.
  EXPECT_TRUE(watch.started(reused, std::nullopt));
  EXPECT_TRUE(read_record(file).groups.empty());
}

// What a run that crashed left running is stopped by the next one: SIGTERM to the group, and
// SIGKILL after the grace to a group that stays.
TEST(RunningGroups, TheNextRunStopsTheGroupsAnEarlierOneLeft) {
  test::LogRecorder logs("qel_agent=debug");
  test::TempDir dir;
  const auto file = dir / "process-groups.json";
  Group plain;
  Group stubborn(true);
  {
    RunningGroups crashed;  // never removes its groups
    crashed.open(file);
    crashed.add(plain.pid(), "app web");
    crashed.add(stubborn.pid(), "install phase of db");
  }
  stop_left_groups(file, 300ms);
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return plain.ended(); }));
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return stubborn.ended(); }));
  EXPECT_EQ(logs.count("stopping a process group an earlier run left running"), 2u);
  EXPECT_EQ(logs.count("process group outlived SIGTERM; killing it"), 1u);
  EXPECT_EQ(logs.find("process group outlived SIGTERM; killing it")->fields["what"],
            "install phase of db");
  EXPECT_EQ(logs.find("process group left by an earlier run stopped")->fields["what"],
            "app web");
}

// Only a group whose leader is still the recorded process, of this boot, leading its own
// group, is ever signalled; a record that cannot be read is no record.
TEST(RunningGroups, NothingButTheRecordedGroupIsSignalled) {
  test::TempDir dir;
  const auto file = dir / "process-groups.json";
  Group group;
  // A process in the test's own group: its pid is no group's id.
  test::ChildProcess member({"sleep", "600"}, {});
  RunningGroups record;
  record.open(file);
  record.add(group.pid(), "app web");
  record.add(member.pid(), "app db");
  const auto written = read_record(file);
  ASSERT_EQ(written.groups.size(), 2u);

  auto reused = written;  // the pid was given to another process since
  reused.groups.resize(1);
  reused.groups[0].start_time += 1;
  auto rebooted = written;
  rebooted.boot_id = "another boot";
  auto not_a_leader = written;
  not_a_leader.groups.erase(not_a_leader.groups.begin());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"start time differs", encode_group_record(reused)},
      {"earlier boot", encode_group_record(rebooted)},
      {"not a group's leader", encode_group_record(not_a_leader)},
      {"corrupt", R"({"boot_id":"x","groups":[{"pid":"1"}]})"},
      {"torn", encode_group_record(written).substr(0, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogRecorder logs("qel_agent=debug");
    ASSERT_TRUE(rt::write_file_atomic(file, c.bytes, fs::perms::owner_read | fs::perms::owner_write));
    stop_left_groups(file, 300ms);
    EXPECT_TRUE(group.running());
    EXPECT_FALSE(test::process_ended(member.pid()));
    EXPECT_EQ(logs.count("stopping a process group an earlier run left running"), 0u);
    if (std::string_view(c.name) == "corrupt" || std::string_view(c.name) == "torn") {
      EXPECT_EQ(logs.count("process group record unreadable; taken as empty"), 1u);
    }
  }
  // No record at all: nothing to do, nothing logged.
  fs::remove(file);
  test::LogRecorder logs("qel_agent=debug");
  stop_left_groups(file, 300ms);
  EXPECT_EQ(logs.take(), std::vector<std::string>{});
}

// Anything but a small regular file at the record's name counts as a corrupt record: it is
// never followed, waited on or read past the bound, and nothing is signalled.
TEST(RunningGroups, ARecordThatIsNotASmallRegularFileCountsAsEmpty) {
  test::TempDir dir;
  const auto file = dir / "process-groups.json";
  Group group;
  const auto elsewhere = dir / "elsewhere.json";
  {
    RunningGroups named;  // a record naming the group, for the link and the oversized copy
    named.open(elsewhere);
    named.add(group.pid(), "app web");
  }
  const auto record = rt::read_file(elsewhere).value_or("");
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
       "a symbolic link, never followed"},
      {"link to a record", [&] { fs::create_symlink(elsewhere, file); },
       "a symbolic link, never followed"},
      {"directory", [&] { fs::create_directory(file); }, "Is a directory (os error 21)"},
      {"record past the bound",
       [&] { std::ofstream(file) << record << std::string(kMaxGroupRecordBytes, ' '); },
       "larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.make();
    test::LogRecorder logs("qel_agent=debug");
    EXPECT_TRUE(stop_left_groups(file, 300ms));
    EXPECT_TRUE(group.running());
    EXPECT_EQ(logs.count("stopping a process group an earlier run left running"), 0u);
    auto unreadable = logs.find("process group record unreadable; taken as empty");
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->fields["error"], c.error);
  }
}

// The agent's stop cuts the stop of earlier groups short: what is left of them goes at once,
// and the record stays for the next run.
TEST(RunningGroups, TheAgentsStopCutsTheStopOfEarlierGroupsShort) {
  test::LogRecorder logs("qel_agent=debug");
  test::TempDir dir;
  const auto file = dir / "process-groups.json";
  Group stubborn(true);
  {
    RunningGroups crashed;
    crashed.open(file);
    crashed.add(stubborn.pid(), "app web");
  }
  const auto before = rt::read_file(file).value_or("");
  rt::CancellationToken stop;
  auto stopping =
      std::async(std::launch::async, [&] { return stop_left_groups(file, 10min, stop); });
  ASSERT_TRUE(logs.wait_for("stopping a process group an earlier run left running"));
  stop.cancel();
  ASSERT_EQ(stopping.wait_for(rt::testing::kBound), std::future_status::ready);
  EXPECT_FALSE(stopping.get());
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return stubborn.ended(); }));
  EXPECT_EQ(logs.count("agent stopping; killing a process group an earlier run left"), 1u);
  EXPECT_EQ(logs.count("process group outlived SIGTERM; killing it"), 0u);
  EXPECT_EQ(rt::read_file(file).value_or(""), before);
}

// The forced exit kills from the set in memory (the file is not read: here it names nothing)
// every recorded group, and a recorded process that does not lead a group yet (a child still at
// its gate) by its pid. From then on the set is closed: a child that starts later must not run,
// and the file stays as it was for the next run.
TEST(RunningGroups, AForcedExitKillsFromMemoryAndClosesTheSet) {
  test::TempDir dir;
  const auto file = dir / "process-groups.json";
  Group app;
  Group phase(true);
  test::ChildProcess at_gate({"sleep", "600"}, {});  // in the test's own group
  RunningGroups groups;
  groups.open(file);
  EXPECT_TRUE(groups.add(app.pid(), "app web"));
  EXPECT_TRUE(groups.add(phase.pid(), "install phase of db"));
  EXPECT_TRUE(groups.add(at_gate.pid(), "app db"));
  const std::string names_nothing = encode_group_record(GroupRecord{"boot", {}});
  ASSERT_TRUE(
      rt::write_file_atomic(file, names_nothing, fs::perms::owner_read | fs::perms::owner_write));

  groups.kill_all();
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return app.ended(); }));
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return phase.ended(); }));
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return test::process_ended(at_gate.pid()); }));

  Group later;
  EXPECT_FALSE(groups.add(later.pid(), "app late"));
  groups.remove(app.pid());
  EXPECT_EQ(rt::read_file(file).value_or(""), names_nothing);
  EXPECT_TRUE(later.running());
  groups.kill_all();  // the late child was never recorded
  EXPECT_TRUE(later.running());
}

// What writes of a run killed meanwhile left beside the record (temporary files of its name)
// goes when the next run opens it, before its first write; only regular files of exactly that
// name go, and a link of that name is removed by no one, nor what it points at.
TEST(RunningGroups, OpeningRemovesTheTemporaryFilesThatKilledWritesLeft) {
  test::TempDir dir;
  const auto file = dir / "process-groups.json";
  const auto target = dir / "target";
  std::ofstream(target) << "kept";
  enum class Kind { File, Link, Directory };
  const struct {
    std::string name;
    Kind kind;
    bool removed;
  } cases[] = {
      {".process-groups.json.tmp-0123456789abcdef", Kind::File, true},
      {".process-groups.json.tmp-fedcba9876543210", Kind::File, true},
      {".process-groups.json.tmp-00000000000000aa", Kind::Link, false},
      {".process-groups.json.tmp-00000000000000bb", Kind::Directory, false},
      {".process-groups.json.tmp-0123456789ABCDEF", Kind::File, false},
      {".process-groups.json.tmp-0123456789abcde", Kind::File, false},
      {".process-groups.json.tmp-0123456789abcdef0", Kind::File, false},
      {"process-groups.json.tmp-0123456789abcdef", Kind::File, false},
      {".agent.lock.tmp-0123456789abcdef", Kind::File, false},
  };
  for (const auto& c : cases) {
    switch (c.kind) {
      case Kind::File:
        std::ofstream(dir / c.name) << "{\"boot_id\":";
        break;
      case Kind::Link:
        fs::create_symlink(target, dir / c.name);
        break;
      case Kind::Directory:
        fs::create_directory(dir / c.name);
        break;
    }
  }
  RunningGroups groups;
  groups.open(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed);
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(rt::read_file(target).value_or(""), "kept");
}

// Adds and removes from many threads at once, all together in each round (half the groups
// come, the other half go): once the round's calls have returned, the file comes to hold the
// set as it is (an end is written without being waited for), never an older one that a slower
// writer took before.
TEST(RunningGroups, ConcurrentChangesLeaveTheFinalSetOnDisk) {
  test::TempDir dir;
  const auto file = dir / "process-groups.json";
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"sleep", "600"}, test::ChildProcess::Options{}));
  }
  // Present in round `round`: every other child, which half alternating from round to round.
  auto present = [&](std::size_t child, int round) { return (child + round) % 2 == 0; };
  RunningGroups groups;
  groups.open(file);
  int round = 0;
  auto check = [&]() noexcept {
    std::vector<int> expected;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (present(i, round)) expected.push_back(children[i]->pid());
    }
    std::ranges::sort(expected);
    auto written = [&] {
      std::vector<int> pids;
      for (const auto& g : read_record(file).groups) pids.push_back(g.pid);
      std::ranges::sort(pids);
      return pids;
    };
    EXPECT_TRUE(rt::testing::eventually_blocking([&] { return written() == expected; }))
        << "round " << round;
    ++round;
  };
  constexpr int kRounds = 20;
  std::barrier round_done(static_cast<std::ptrdiff_t>(children.size()), check);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < children.size(); ++i) {
    threads.emplace_back([&, i] {
      const int pid = children[i]->pid();
      for (int r = 0; r < kRounds; ++r) {
        if (present(i, r)) {
          groups.add(pid, "app " + std::to_string(pid));
        } else {
          groups.remove(pid);
        }
        round_done.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(round, kRounds);
}

}  // namespace
}  // namespace qel::agent
