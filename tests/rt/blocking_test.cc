/*
 * Checks that spawn_blocking runs a callable on threads other than the I/O threads and brings its
 * result, or its exception, back to the awaiting coroutine. The tests cover growth under load, the
 * strand on which the caller resumes, the lifetime of what the job captured, and a wait that is
 * given up while the job goes on. Latches and promises force the order of events where timing
 * alone would not.
 */
#include "rt/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/support/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;

awaitable<int> meet(std::shared_ptr<std::latch> all) {
  auto job = [all] {
    all->arrive_and_wait();  // needs every other job running at the same time
    return 1;
  };
  const int v = co_await spawn_blocking(std::move(job));
  co_return v;
}

TEST(SpawnBlocking, RunsOffTheIoThreadsAndGrowsOnDemand) {
  Runtime rt(1);  // one I/O thread: a job run on it would block every other job
  // All 24 jobs must be inside the latch at once before one can return, so a pool that stopped at
  // fewer threads would hang here.
  constexpr int kJobs = 24;
  auto all = std::make_shared<std::latch>(kJobs);
  std::vector<TaskHandle<int>> tasks;
  for (int i = 0; i < kJobs; ++i) tasks.push_back(spawn(rt.executor(), meet(all)));
  int sum = 0;
  for (auto& t : tasks) sum += *rt.block_on(t.join());
  EXPECT_EQ(sum, kJobs);
}

awaitable<bool> resumes_on_own_strand() {
  auto ex = co_await boost::asio::this_coro::executor;
  // target() gives null when the executor is not of exactly this type, and the test then fails
  // through `false`.
  auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>();
  if (!strand) co_return false;
  auto io_thread = std::this_thread::get_id();
  auto job_thread = co_await spawn_blocking([] { return std::this_thread::get_id(); });
  // Asked after the await, so it tells where the coroutine resumed. The thread may differ from
  // `io_thread`; only the strand has to be the same.
  co_return job_thread != io_thread && strand->running_in_this_thread();
}

TEST(SpawnBlocking, ResumesTheCallerOnItsOwnStrand) {
  Runtime rt(2);
  auto r = rt.block_on(spawn(rt.executor(), resumes_on_own_strand()).join());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(SpawnBlocking, RethrowsInTheCallerAndSupportsVoid) {
  Runtime rt(2);
  // The return type is spelled out because a body that only throws would deduce void.
  EXPECT_THROW(rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("io"); })),
               std::runtime_error);
  int side = 0;
  rt.block_on(spawn_blocking([&side] { side = 5; }));
  EXPECT_EQ(side, 5);
}

// What a job captured is gone when its caller resumes, even when it takes a while to go: the
// caller may then destroy the runtime whose executors the capture held.
TEST(SpawnBlocking, TheJobsCapturesAreGoneWhenTheCallerResumes) {
  Runtime rt(2);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto body = [gone]() -> awaitable<bool> {
    // A shared_ptr runs its deleter even for a null pointer, so this one serves purely as a slow
    // destructor.
    std::shared_ptr<void> slow_to_go(nullptr, [gone](void*) {
      std::this_thread::sleep_for(testing::kQuiet);
      gone->store(true);
    });
    // Moved, not copied: a copy left in this frame would keep the deleter from running, and `gone`
    // would read false.
    auto job = [slow_to_go = std::move(slow_to_go)] { return 1; };
    (void)co_await spawn_blocking(std::move(job));
    co_return gone->load();
  };
  EXPECT_TRUE(rt.block_on(body()));
}

TEST(SpawnBlocking, CancellingTheWaitLeavesTheJobToFinish) {
  Runtime rt(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<int> finished;
  auto finished_f = finished.get_future();
  auto job = [released, &finished] {
    released.wait();
    finished.set_value(8);
    return 8;
  };
  // The job cannot end before `release` is set, so the timeout is certain to win.
  EXPECT_EQ(rt.block_on(timeout(testing::kQuiet, spawn_blocking(std::move(job)))), std::nullopt);
  release.set_value();
  // Arrives only if the job ran on after its caller had stopped waiting.
  EXPECT_EQ(finished_f.get(), 8);
}

}  // namespace
}  // namespace qel::rt
