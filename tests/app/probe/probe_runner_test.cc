/*
 * Drives the probe tasks with a scripted check and a recording callback, so no network is involved
 * and each outcome is chosen by the test. The tasks run on the runtime's threads and write into
 * one shared Probes, which the test thread polls under its mutex. From those records the tests
 * judge when a change is announced, that checks and callbacks do not overlap, and how tasks end by
 * themselves, by abort or when their set is dropped.
 */
#include "app/probe/probe_runner.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "rt/notify.h"
#include "rt/runtime.h"
#include "tests/support/eventually.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::eventually_blocking;

// Checks answered from a script, then passes; and every transition the callback was given.
// The callback can be held: it then waits at `gate` until released.
struct Probes {
  mutable std::mutex mu;
  std::deque<char> script;  // 'p' pass, 'f' fail with "down <check number>"
  std::vector<std::string> checked;  // endpoint of each check, in order
  // Kept only to compare addresses; the contexts are not read through these pointers.
  std::vector<const ProbeContext*> contexts;
  std::vector<EndpointTransition> transitions;
  bool hold_callback = false;
  // Also counts a callback destroyed while still waiting at the gate, which never reaches its end.
  int callbacks_ended = 0;  // callback coroutines whose frame is gone
  std::shared_ptr<rt::Notify> gate = std::make_shared<rt::Notify>();

  std::size_t checks() const {
    std::lock_guard lock(mu);
    return checked.size();
  }
  std::size_t announced() const {
    std::lock_guard lock(mu);
    return transitions.size();
  }
  int ended() const {
    std::lock_guard lock(mu);
    return callbacks_ended;
  }
};

// Takes the shared pointer and the endpoint by value, so the coroutine frame owns them for as long
// as it lives. It never suspends, so the lock can be held throughout. One script and one count
// serve all endpoints.
asio::awaitable<Result<>> scripted_check(std::shared_ptr<Probes> p, std::string endpoint,
                                         const ProbeContext* context) {
  std::lock_guard lock(p->mu);
  p->checked.push_back(endpoint);
  p->contexts.push_back(context);
  char next = 'p';
  if (!p->script.empty()) {
    next = p->script.front();
    p->script.pop_front();
  }
  // This check is already in the list, so the number includes it: the first check fails with "down
  // 1".
  if (next == 'f') co_return fail("down " + std::to_string(p->checked.size()));
  co_return Result<>{};
}

asio::awaitable<void> recording_callback(std::shared_ptr<Probes> p, EndpointTransition t) {
  // Its destructor runs when the frame goes, whether the body finished or was dropped while
  // suspended. The raw pointer stays valid because locals are destroyed before the parameter `p`.
  struct Ended {
    Probes* p;
    ~Ended() {
      std::lock_guard lock(p->mu);
      ++p->callbacks_ended;
    }
  } ended{p.get()};
  // Copied out so that the mutex is released before the wait; held across it, the mutex would
  // block announced() and might be unlocked on another thread.
  bool hold = false;
  {
    std::lock_guard lock(p->mu);
    p->transitions.push_back(t);
    hold = p->hold_callback;
  }
  if (hold) co_await p->gate->notified();
}

class ProbeRunner : public ::testing::Test {
 protected:
  ProbeCheck check() {
    return [p = probes](const ProbeSpec& spec, const ProbeContext& context) {
      return scripted_check(p, spec.endpoint, &context);
    };
  }
  EndpointTransitionCallback callback() {
    return [p = probes](EndpointTransition t) { return recording_callback(p, std::move(t)); };
  }
  static ProbeSpec spec(std::string endpoint, ProbeKind kind = TcpProbe{80},
                        std::chrono::milliseconds interval = 1ms) {
    return ProbeSpec{std::move(endpoint), interval, 1s, std::move(kind)};
  }
  std::optional<ProbeSet> spawn(std::vector<ProbeSpec> specs) {
    return spawn_probe_tasks(runtime.executor(), "web", std::move(specs), ProbeContext{},
                             callback(), check());
  }
  // Blocks until the task is over, so it suits only tasks that end by themselves or were aborted.
  rt::JoinResult<void> join(const ProbeSet& set, std::size_t i) {
    return runtime.block_on(set.tasks.at(i).handle()->join());
  }

  rt::Runtime runtime{2};
  // Destroyed before the runtime, as the later member; coroutines still alive there rely on their
  // own shared references.
  std::shared_ptr<Probes> probes = std::make_shared<Probes>();
};

TEST_F(ProbeRunner, AnnouncesEachChangeWithItsSequence) {
  // The first pass announces ready. Checks 3 and 4 fail, but the pass at 5 starts the count again;
  // 6, 7 and 8 are three failures in a row, so unready comes with "down 8".
  probes->script = {'p', 'p', 'f', 'f', 'p', 'f', 'f', 'f'};
  auto set = spawn({spec("http")});
  ASSERT_TRUE(set);
  ASSERT_TRUE(eventually_blocking([&] { return probes->announced() >= 2; }));
  set.reset();
  std::lock_guard lock(probes->mu);
  // Once the script is spent the checks pass, so a third change (ready again) may come before
  // the set is dropped.
  ASSERT_GE(probes->transitions.size(), 2u);
  const auto& ready = probes->transitions[0];
  EXPECT_EQ(ready.app, "web");
  EXPECT_EQ(ready.endpoint, "http");
  EXPECT_EQ(ready.readiness, Readiness::Ready);
  EXPECT_EQ(ready.reason, "");
  EXPECT_EQ(ready.sequence, 0u);
  const auto& unready = probes->transitions[1];
  EXPECT_EQ(unready.readiness, Readiness::Unready);
  EXPECT_EQ(unready.reason, "down 8");
  EXPECT_EQ(unready.sequence, 1u);
}

TEST_F(ProbeRunner, TasksOfOneAppShareTheContextAndKeepTheirOwnSequence) {
  auto set = spawn({spec("a"), spec("b")});
  ASSERT_TRUE(set);
  ASSERT_EQ(set->tasks.size(), 2u);
  // Two announcements need two checks; waiting for four makes sure that repeated passes have run
  // too, and these must announce nothing.
  ASSERT_TRUE(eventually_blocking([&] { return probes->announced() >= 2 && probes->checks() >= 4; }));
  set.reset();
  std::lock_guard lock(probes->mu);
  std::set<std::string> endpoints;
  for (const auto& t : probes->transitions) {
    endpoints.insert(t.endpoint);
    // A counter shared by the tasks would give the second endpoint 1.
    EXPECT_EQ(t.sequence, 0u);
  }
  EXPECT_EQ(endpoints, (std::set<std::string>{"a", "b"}));
  for (const auto* c : probes->contexts) EXPECT_EQ(c, probes->contexts.front());
}

TEST_F(ProbeRunner, UncheckedEndpointIsAnnouncedReadyOnceAndItsTaskEnds) {
  auto set = spawn({spec("dns", NoProbe{})});
  ASSERT_TRUE(set);
  // A value, not an error, means that the task finished without being aborted.
  EXPECT_TRUE(join(*set, 0).has_value());
  std::lock_guard lock(probes->mu);
  EXPECT_TRUE(probes->checked.empty());
  ASSERT_EQ(probes->transitions.size(), 1u);
  EXPECT_EQ(probes->transitions[0].readiness, Readiness::Ready);
  EXPECT_EQ(probes->transitions[0].reason, "");
  EXPECT_EQ(probes->transitions[0].sequence, 0u);
}

TEST_F(ProbeRunner, NoCheckWhileTheCallbackIsPending) {
  probes->hold_callback = true;
  auto set = spawn({spec("http")});
  ASSERT_TRUE(eventually_blocking([&] { return probes->announced() == 1; }));
  // At a 1ms interval many checks would fit into this pause if the task did not wait for its
  // callback.
  std::this_thread::sleep_for(rt::testing::kQuiet);
  EXPECT_EQ(probes->checks(), 1u);
  {
    // The callback reads this flag on a runtime thread, hence the lock.
    std::lock_guard lock(probes->mu);
    probes->hold_callback = false;
  }
  probes->gate->notify_one();
  EXPECT_TRUE(eventually_blocking([&] { return probes->checks() >= 3; }));
}

TEST_F(ProbeRunner, AbortDuringTheSleepEndsTheTaskSilently) {
  auto set = spawn({spec("http", TcpProbe{80}, 1h)});
  // Waits for the callback's end, not just its announcement, so that the abort finds the task past
  // it, with an hour to sleep.
  ASSERT_TRUE(eventually_blocking([&] { return probes->ended() == 1; }));
  abort_probe_tasks(*set);
  auto joined = join(*set, 0);
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_aborted()) << joined.error().message;
  EXPECT_EQ(probes->checks(), 1u);
  EXPECT_EQ(probes->announced(), 1u);
}

TEST_F(ProbeRunner, DroppingTheSetEndsATaskHeldInItsCallback) {
  probes->hold_callback = true;
  auto set = spawn({spec("http")});
  ASSERT_TRUE(eventually_blocking([&] { return probes->announced() == 1; }));
  // The gate is never notified here, so the callback's frame can go only by being destroyed with
  // its task.
  set.reset();
  EXPECT_TRUE(eventually_blocking([&] { return probes->ended() == 1; }));
  EXPECT_EQ(probes->checks(), 1u);
  EXPECT_EQ(probes->announced(), 1u);
}

TEST_F(ProbeRunner, NoSpecsSpawnNothingAndReleaseTheCallback) {
  std::weak_ptr<Probes> watched = probes;
  auto cb = callback();
  auto ck = check();
  // From here only the two callables keep the Probes alive, so its expiry after the call proves
  // that neither was kept.
  probes.reset();
  EXPECT_FALSE(spawn_probe_tasks(runtime.executor(), "web", {}, ProbeContext{}, std::move(cb),
                                 std::move(ck)));
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace qel::app
