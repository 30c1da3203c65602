#include "app/process/watched_spawn.h"

#include <signal.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "app/process/proc_stat.h"
#include "rt/blocking.h"
#include "rt/time.h"

namespace qel::app {

namespace asio = boost::asio;

namespace {

// Who settles a gated child's fate first: the job that opens its gate once its group is
// recorded, or the spawn's caller side, which gives it up (stopped or abandoned). The first to
// take the claim decides; the other abides by it.
class GateClaim {
 public:
  enum class Taker { Nobody, Opener, Canceller };
  bool take(Taker who) {
    Taker nobody = Taker::Nobody;
    return taker_.compare_exchange_strong(nobody, who);
  }

 private:
  std::atomic<Taker> taker_{Taker::Nobody};
};

// SIGKILL to the child and its group, through its pidfd as well; does not wait.
void kill_at_once(ChildProcess& child) {
  child.kill_group_on_exit();
  (void)child.signal_group(SIGKILL);
  (void)child.kill();
}

// Kills the child when the spawn is abandoned before it hands the child over (its task aborted
// at an await, or its frame destroyed with the runtime), taking the claim first so that the
// gate, if not opened yet, never is.
class AbandonGuard {
 public:
  AbandonGuard(ChildProcess& child, std::shared_ptr<GateClaim> claim)
      : child_(child), claim_(std::move(claim)) {}
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard() {
    if (!armed_) return;
    claim_->take(GateClaim::Taker::Canceller);
    kill_at_once(child_);
  }
  void disarm() { armed_ = false; }

 private:
  ChildProcess& child_;
  std::shared_ptr<GateClaim> claim_;
  bool armed_ = true;
};

// The job on the blocking pool: tells `groups` of the child, then opens its gate unless the
// group was refused or the caller side gave the child up meanwhile; then the gate closes
// unopened and `groups` hears of the end at once (the child never runs its command and is
// killed by the caller side). True: the gate was opened.
struct OpenWhenRecorded {
  std::shared_ptr<GroupWatch> groups;
  int pid;
  std::optional<std::uint64_t> start_time;
  std::shared_ptr<GateClaim> claim;
  ChildGate gate;

  Result<bool> operator()() {
    const bool recorded = groups->started(pid, start_time);
    if (!recorded || !claim->take(GateClaim::Taker::Opener)) {
      ChildGate unopened = std::move(gate);
      groups->ended(pid);
      return false;
    }
    auto opened = gate.open();
    if (!opened) return std::unexpected(opened.error());
    return true;
  }
};

}  // namespace

asio::awaitable<void> tell_group_ended(std::shared_ptr<GroupWatch> groups, int pid) {
  if (!groups) co_return;
  auto tell = [groups, pid] { groups->ended(pid); };
  co_await rt::spawn_blocking(std::move(tell));
}

asio::awaitable<Result<ChildProcess>> spawn_watched_process(ProcessCommand command,
                                                            std::shared_ptr<GroupWatch> groups,
                                                            rt::CancellationToken stop) {
  using rt::operator||;
  const auto ex = co_await asio::this_coro::executor;
  if (!groups) co_return spawn_process(ex, command);
  if (stop.is_cancelled()) co_return fail(std::string(kSpawnStopped));
  command.new_process_group = true;
  auto gated = spawn_gated_process(ex, command);
  if (!gated) co_return std::unexpected(gated.error());
  ChildProcess child = std::move(gated->process);
  const int pid = child.pid();
  // Read now, while nothing can have reaped the child: once the stop wins the claim below, this
  // side kills and reaps it, possibly before the job has told `groups`, and its pid may then be
  // another process's.
  std::optional<std::uint64_t> start_time;
  if (const auto stat = read_proc_stat(pid)) start_time = stat->start_time;
  auto claim = std::make_shared<GateClaim>();
  AbandonGuard guard(child, claim);

  OpenWhenRecorded job{groups, pid, start_time, claim, std::move(gated->gate)};
  auto opened = co_await (rt::spawn_blocking(std::move(job)) || stop.cancelled());
  // Whether the child's end is this side's to tell: not when the job closed the gate unopened.
  bool tell_end = true;
  Result<> outcome;
  if (opened.index() == 1) {
    // The job may still be telling `groups`: unless it has opened the gate already, it will
    // find the claim taken, and tell the end itself.
    tell_end = !claim->take(GateClaim::Taker::Canceller);
    outcome = fail(std::string(kSpawnStopped));
  } else if (auto& gate = std::get<0>(opened); gate && !*gate) {
    tell_end = false;
    outcome = fail("the agent is stopping");
  } else {
    // Opened, or the child was gone before (its report says why, when it could not run).
    auto ran = co_await (child.command_started() || stop.cancelled());
    if (ran.index() == 1) {
      outcome = fail(std::string(kSpawnStopped));
    } else if (!std::get<0>(ran)) {
      outcome = std::move(std::get<0>(ran));
    } else if (!gate) {
      outcome = std::unexpected(gate.error());
    } else {
      guard.disarm();
      co_return std::move(child);
    }
  }
  // It never ran its command, or must not go on: it ends now.
  kill_at_once(child);
  guard.disarm();
  auto reaped = co_await child.wait();
  (void)reaped;  // whatever it was, it has ended
  if (tell_end) co_await tell_group_ended(groups, pid);
  co_return std::unexpected(outcome.error());
}

}  // namespace qel::app
