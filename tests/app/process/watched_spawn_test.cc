#include "app/process/watched_spawn.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/process/proc_stat.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "tests/support/eventually.h"
#include "tests/support/proc_state.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using rt::testing::eventually_blocking;

// A group watch that records what it hears and acts as the test tells it when a group starts:
// it may hold the start (a record write on a stalled disk) until released, stop the child
// (SIGSTOP, as if held at its gate), or refuse it.
class ScriptedWatch final : public GroupWatch {
 public:
  enum class OnStart { Record, Hold, StopChild, Refuse };
  explicit ScriptedWatch(OnStart on_start) : on_start_(on_start) {}

  bool started(int pid, std::optional<std::uint64_t> start_time) override {
    // Still unreaped here, whatever the caller side does meanwhile: it waits for this call or
    // for the stop, which the test gives only later.
    const auto seen = read_proc_stat(pid);
    std::unique_lock lock(mu_);
    events_.push_back("started");
    pid_ = pid;
    given_start_time_ = start_time;
    if (seen) seen_start_time_ = seen->start_time;
    changed_.notify_all();
    if (on_start_ == OnStart::StopChild) ::kill(pid, SIGSTOP);
    if (on_start_ == OnStart::Hold) changed_.wait(lock, [this] { return released_; });
    return on_start_ != OnStart::Refuse;
  }
  void ended(int) override {
    std::lock_guard lock(mu_);
    events_.push_back("ended");
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int pid() const {
    std::lock_guard lock(mu_);
    return pid_;
  }
  // The start time the spawn gave with the child, and the child's own as read when told.
  std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> start_times() const {
    std::lock_guard lock(mu_);
    return {given_start_time_, seen_start_time_};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  const OnStart on_start_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  int pid_ = 0;
  std::optional<std::uint64_t> given_start_time_;
  std::optional<std::uint64_t> seen_start_time_;
  bool released_ = false;
};

// How the spawn is ended from outside, if at all.
enum class Then { Nothing, Stop, Abort };

// Nothing the spawn waits on holds its caller past a stop: not the record of the group (held
// here as a stalled disk would), not a child held before its command (stopped at its gate).
// A child whose group was refused, whose spawn was stopped or abandoned never runs its
// command, is gone, and its group's end is told once.
TEST(SpawnWatchedProcess, AChildThatMustNotRunNeverRunsItsCommand) {
  const struct {
    const char* name;
    ScriptedWatch::OnStart on_start;
    Then then;
    const char* error;  // nullptr: the spawn was abandoned, there is none
  } cases[] = {
      {"stopped at its gate", ScriptedWatch::OnStart::StopChild, Then::Stop,
       "stopped before it ran its command"},
      {"stopped while its group is recorded", ScriptedWatch::OnStart::Hold, Then::Stop,
       "stopped before it ran its command"},
      {"abandoned while its group is recorded", ScriptedWatch::OnStart::Hold, Then::Abort,
       nullptr},
      {"refused", ScriptedWatch::OnStart::Refuse, Then::Nothing, "the agent is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    rt::Runtime runtime(2);
    ProcessCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "touch ran; exec sleep 30"};
    command.working_dir = dir.path();
    command.stdin_mode = Stdio::Null;
    auto watch = std::make_shared<ScriptedWatch>(c.on_start);
    rt::CancellationToken stop;
    auto task = rt::spawn(runtime.executor(), spawn_watched_process(command, watch, stop));
    ASSERT_TRUE(eventually_blocking([&] { return !watch->events().empty(); }));
    const int pid = watch->pid();
    const auto [given, seen] = watch->start_times();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(given, seen) << "the spawn must name its child by the start time it read itself";
    if (c.then != Then::Nothing) {
      std::this_thread::sleep_for(rt::testing::kQuiet);
      EXPECT_FALSE(task.is_finished()) << "the spawn did not wait for what it waits on";
    }
    if (c.then == Then::Stop) stop.cancel();
    if (c.then == Then::Abort) task.abort();
    auto spawned = runtime.block_on(task.join());
    if (c.error) {
      ASSERT_TRUE(spawned.has_value());
      ASSERT_FALSE(spawned->has_value());
      EXPECT_EQ(spawned->error().message(), c.error);
    } else {
      EXPECT_FALSE(spawned.has_value()) << "not aborted";
    }
    // Gone (or a zombie for the reaper) while the record may still be held.
    EXPECT_TRUE(eventually_blocking([&] { return test::process_ended(pid); }));
    watch->release();
    EXPECT_TRUE(eventually_blocking([&] { return watch->events().size() == 2; }));
    EXPECT_EQ(watch->events(), (std::vector<std::string>{"started", "ended"}));
    EXPECT_FALSE(fs::exists(dir / "ran")) << "the command ran";
  }
}

}  // namespace
}  // namespace qel::app
