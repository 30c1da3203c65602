/*
 * Checks a step that runs on a blocking thread and takes its state along: the state is moved in,
 * changed in place and moved back to the awaiting coroutine. A step that throws still returns its
 * state and reports the exception's text through a callback. Aborting the wait gives an error
 * instead of the state, while the step itself runs on.
 */
#include "rt/blocking_step.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "rt/runtime.h"
#include "rt/task.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;

// State that cannot be copied: only the move through the job keeps it.
struct Owned {
  std::unique_ptr<std::vector<int>> steps = std::make_unique<std::vector<int>>();
};

TEST(BlockingStep, TheStateComesBackAsTheStepLeftIt) {
  Runtime rt(2);
  std::vector<std::string> panics;
  std::function<void(std::string_view)> on_panic = [&panics](std::string_view what) {
    panics.emplace_back(what);
  };
  // Named callables (g++ 12 coroutine rule 2, ARCHITECTURE.md).
  auto body = [&]() -> awaitable<std::vector<int>> {
    auto one = [](Owned& s) { s.steps->push_back(1); };
    auto throws = [](Owned& s) {
      // Changes the state before throwing, so the final 1, 2, 3 proves that work done before the
      // exception is kept.
      s.steps->push_back(2);
      throw std::runtime_error("broken step");
    };
    auto three = [](Owned& s) { s.steps->push_back(3); };
    Owned initial;
    auto first = co_await run_blocking_step(std::move(initial), one, on_panic);
    EXPECT_TRUE(first.has_value());
    auto second = co_await run_blocking_step(std::move(*first), throws, on_panic);
    // A throwing step still counts as a result; only on_panic tells that it failed.
    EXPECT_TRUE(second.has_value());
    auto third = co_await run_blocking_step(std::move(*second), three, on_panic);
    co_return std::move(*third->steps);
  };
  EXPECT_EQ(rt.block_on(body()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(panics, (std::vector<std::string>{"broken step"}));
}

// An aborted task stops waiting for its step; the step runs to its end on the pool.
TEST(BlockingStep, AnAbortedWaitLosesTheStateAndTheStepFinishes) {
  Runtime rt(2);
  std::promise<void> entered, release, finished;
  // Shared, because `op` is copied on its way into the task and a plain future cannot be copied.
  auto release_f = release.get_future().share();
  auto op = [&entered, release_f, &finished](Owned& s) {
    entered.set_value();
    release_f.wait();
    s.steps->push_back(1);
    finished.set_value();
  };
  // Takes `op` as a parameter, which lives in the coroutine's frame, so the lambda needs no
  // captures to outlive.
  auto body = [](auto op) -> awaitable<std::string> {
    std::function<void(std::string_view)> ignore = [](std::string_view) {};
    Owned initial;
    auto r = co_await run_blocking_step(std::move(initial), std::move(op), ignore);
    if (r.has_value()) co_return std::string("ran");
    co_return r.error().message;
  };
  auto task = spawn(rt.executor(), body(op));
  // The abort must find the step already running, not still queued.
  entered.get_future().wait();
  task.abort();
  auto joined = rt.block_on(task.join());
  // The abort shows up as the step's error, so the task ends normally and returns that message.
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, "task was cancelled");
  release.set_value();
  // The step uses promises on this stack, so the test may not return before it has finished.
  finished.get_future().wait();
}

}  // namespace
}  // namespace qel::rt
