#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <boost/asio/strand.hpp>

#include <future>
#include <stdexcept>

#include "rt/blocking.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/support/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;

awaitable<int> throws() {
  co_await sleep_for(std::chrono::milliseconds(0));
  throw std::runtime_error("bad");
}

// A process pinned to some CPUs runs as many workers as it has CPUs (two at least).
TEST(Runtime, WorkersFollowTheCpusTheProcessMayUse) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &before)) allowed.push_back(cpu);
  for (std::size_t count : {std::size_t{1}, std::size_t{3}}) {
    if (count > allowed.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(Runtime().workers(), std::max<std::size_t>(2, count));
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(Runtime(5).workers(), 5u);
}

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
  Runtime rt;
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 2; }()), 2);
  EXPECT_THROW(rt.block_on(throws()), std::runtime_error);
}

awaitable<void> wait_on(std::shared_ptr<Notify> n) { co_await n->notified(); }

TEST(Runtime, DestroyingTheRuntimeWithPendingTasksIsClean) {
  auto n = std::make_shared<Notify>();
  {
    Runtime rt(2);
    auto h = spawn(rt.executor(), wait_on(n));
    ASSERT_TRUE(testing::eventually_blocking([&] { return n->waiter_count() == 1; }));
  }
  n->notify_one();  // the runtime and its task are gone: nothing may run or crash here
}

// A handle may outlive its runtime: after the task was joined, and when the runtime ended the
// task unfinished. Dropping it then touches nothing of the runtime.
TEST(Runtime, TaskHandlesOutlivingTheRuntimeAreHarmless) {
  auto go = std::make_shared<Notify>();
  auto never = std::make_shared<Notify>();
  std::optional<TaskHandle<void>> joined;
  std::optional<TaskHandle<void>> pending;
  {
    Runtime rt(2);
    joined.emplace(spawn(rt.executor(), wait_on(go)));
    pending.emplace(spawn(rt.executor(), wait_on(never)));
    go->notify_one();
    EXPECT_TRUE(rt.block_on(joined->join()).has_value());
    ASSERT_TRUE(testing::eventually_blocking([&] { return never->waiter_count() == 1; }));
    // The runtime goes at once, before the task's own clean-up on its strand could run.
  }
  EXPECT_FALSE(pending->is_finished());
  pending->abort();
  joined.reset();
  pending.reset();
}

awaitable<int> wait_for_job(std::shared_future<void> release, std::shared_ptr<void> sentinel) {
  auto job = [release, sentinel] {
    release.wait();
    return 1;
  };
  sentinel.reset();
  const int v = co_await spawn_blocking(std::move(job));
  co_return v;
}

TEST(Runtime, BlockingJobOutlivingTheRuntimeIsHarmless) {
  std::promise<void> release;
  std::promise<void> job_gone;
  auto job_gone_f = job_gone.get_future();
  {
    Runtime rt(2);
    std::shared_ptr<void> sentinel(nullptr, [&job_gone](void*) { job_gone.set_value(); });
    auto h = spawn(rt.executor(), wait_for_job(release.get_future().share(), std::move(sentinel)));
    ASSERT_FALSE(rt.block_on(timeout(testing::kQuiet, h.join())).has_value());
  }
  // The job ends after the runtime is gone: its wake-up must find the waiter destroyed
  // with the runtime, not post into it.
  release.set_value();
  job_gone_f.wait();
}

// A program's last runtime, kept to the end: a job left on the blocking pool that drops the
// last hold on a strand of it after the runtime's threads were joined finds the strand's
// service still there (a destroyed runtime would have freed it under the job).
TEST(Runtime, KeptUntilExitItsExecutorsOutliveItsThreads) {
  std::promise<void> release;
  std::promise<void> job_gone;
  auto job_gone_f = job_gone.get_future();
  auto rt = std::make_unique<Runtime>(2);
  auto strand = boost::asio::make_strand(rt->executor());
  spawn_blocking_detached([strand = boost::asio::any_io_executor(std::move(strand)),
                           released = release.get_future(), &job_gone]() mutable {
    released.wait();
    { boost::asio::any_io_executor dropped = std::move(strand); }
    job_gone.set_value();
  });
  keep_until_exit(std::move(rt));
  release.set_value();
  job_gone_f.wait();
}

}  // namespace
}  // namespace qel::rt
