/*
 * Checks how spawned tasks end and what their handles report. A task is spawned on a Runtime,
 * usually parks on a Notify, and is then notified, aborted or detached; the test reads the outcome
 * through join(). Tests that act on a parked task first poll waiter_count(), because an abort or
 * notification sent earlier would exercise another path. The last tests cover which executor a
 * spawned task runs on and results without a default constructor.
 */
#include "rt/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/result.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "tests/support/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;

awaitable<Result<int>> succeed() { co_return 5; }
awaitable<Result<int>> fail_with_error() { co_return fail("disk full"); }
awaitable<Result<int>> throw_runtime_error() {
  co_await sleep_for(std::chrono::milliseconds(0));
  throw std::runtime_error("boom");
}
// Parks until n is notified. The shared pointer in the frame keeps the notifier alive for as long
// as the wait.
awaitable<Result<int>> wait_forever(std::shared_ptr<Notify> n) {
  co_await n->notified();
  co_return 0;
}

// join() gives two layers. The outer one tells whether the task ran to its end, or panicked or was
// aborted; the inner Result is what the body itself returned. "disk full" is therefore a
// successful join holding an error, while "boom" is a failed join.
TEST(Task, JoinTellsValueErrorPanicAndAbortApart) {
  Runtime rt(2);
  auto never = std::make_shared<Notify>();
  enum Outcome { Value, Error, Panicked, Aborted };
  const struct {
    const char* name;
    // A factory and not a ready awaitable, since an awaitable can be run only once and is made
    // when its row is reached.
    std::function<awaitable<Result<int>>()> body;
    bool abort;
    Outcome expect;
    std::string text;
  } cases[] = {
      {"value", succeed, false, Value, ""},
      {"error value", fail_with_error, false, Error, "disk full"},
      {"escaped exception", throw_runtime_error, false, Panicked, "boom"},
      {"aborted at await", [never] { return wait_forever(never); }, true, Aborted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = spawn(rt.executor(), c.body());
    if (c.abort) {
      // The abort should strike a task already waiting, not one that has yet to start.
      ASSERT_TRUE(testing::eventually_blocking([&] { return never->waiter_count() == 1; }));
      h.abort();
    }
    auto r = rt.block_on(h.join());
    EXPECT_TRUE(h.is_finished());
    switch (c.expect) {
      case Value:
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(**r, 5);
        break;
      case Error:
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().message(), c.text);
        break;
      case Panicked:
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_panicked());
        EXPECT_EQ(r.error().message, c.text);
        break;
      case Aborted:
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_aborted());
        break;
    }
  }
  EXPECT_EQ(never->waiter_count(), 0u) << "the aborted wait left the notifier";
}

awaitable<int> compute_until(std::shared_future<void> go, std::shared_ptr<std::promise<void>> started) {
  started->set_value();
  go.wait();  // deliberately blocking: this task never reaches an await point
  co_return 42;
}

// The order is fixed by the two promises: the body is running, the abort is requested, and only
// then may the body go on. With no await left where the abort could take effect, the value 42
// still arrives.
TEST(Task, AbortWaitsForTheNextAwaitPoint) {
  Runtime rt(2);
  std::promise<void> go;
  auto started = std::make_shared<std::promise<void>>();
  auto started_f = started->get_future();
  auto h = spawn(rt.executor(), compute_until(go.get_future().share(), started));
  started_f.wait();
  h.abort();
  go.set_value();
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.has_value()) << "a task that never awaits runs to its end";
  EXPECT_EQ(*r, 42);
}

// Leaves a trace in steps: 1 on entry, 1 more when the abort is caught, and 100 more only if a
// later await were to succeed.
awaitable<void> count_then_wait(std::shared_ptr<std::atomic<int>> steps, std::shared_ptr<Notify> n) {
  steps->fetch_add(1);
  try {
    co_await n->notified();
  } catch (const boost::system::system_error&) {
    steps->fetch_add(1);
  }
  // Every later await throws too: the abort sticks.
  co_await sleep_for(std::chrono::milliseconds(0));
  steps->fetch_add(100);
}

TEST(Task, AbortSticksEvenWhenTheBodyCatchesIt) {
  Runtime rt(2);
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto n = std::make_shared<Notify>();
  auto h = spawn(rt.executor(), count_then_wait(steps, n));
  ASSERT_TRUE(testing::eventually_blocking([&] { return n->waiter_count() == 1; }));
  h.abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_aborted());
  // 1 + 1: the catch ran, and the sleep after it threw. A body that had carried on would show 102.
  EXPECT_EQ(steps->load(), 2);
}

awaitable<void> report_when_notified(std::shared_ptr<Notify> n, OneshotSender<int> done) {
  co_await n->notified();
  done.send(1);
}

// With a plain handle the task outlives the inner block, is notified and sends 1. With the guard
// it is aborted at its wait, and its sender is destroyed unused.
TEST(Task, DroppingTheHandleDetachesAbortOnDropAborts) {
  Runtime rt(2);
  for (bool abort_on_drop : {false, true}) {
    SCOPED_TRACE(abort_on_drop);
    auto n = std::make_shared<Notify>();
    auto [tx, rx] = oneshot_channel<int>();
    {
      auto h = spawn(rt.executor(), report_when_notified(n, std::move(tx)));
      ASSERT_TRUE(testing::eventually_blocking([&] { return n->waiter_count() == 1; }));
      // The guard's scope is this if statement alone, so it is destroyed, and the task aborted, at
      // the semicolon.
      if (abort_on_drop) AbortOnDrop<void> guard(std::move(h));
    }
    n->notify_one();
    // Aborted: the sender goes unused, so recv() ends with nullopt.
    auto got = rt.block_on(rx.recv());
    EXPECT_EQ(got.has_value(), !abort_on_drop);
  }
}

// After take() the guard holds nothing, so resetting it must leave the task running: the
// notification still leads to the value 0.
TEST(Task, AbortOnDropTakeGivesTheHandleBack) {
  Runtime rt(2);
  auto n = std::make_shared<Notify>();
  AbortOnDrop<Result<int>> guard(spawn(rt.executor(), wait_forever(n)));
  auto h = guard.take();
  ASSERT_TRUE(h.has_value());
  guard.reset();
  n->notify_one();
  auto r = rt.block_on(h->join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 0);
}

// Any failure becomes -1, so the 5 expected by the caller proves both layers of the inner join
// succeeded.
awaitable<int> nested(boost::asio::any_io_executor ex) {
  auto inner = spawn(ex, succeed());
  auto r = co_await inner.join();
  co_return r.has_value() && r->has_value() ? **r : -1;
}

TEST(Task, JoinFromAnotherTask) {
  Runtime rt(2);
  auto h = spawn(rt.executor(), nested(rt.executor()));
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

// Its first step may run inline in the spawning call; what follows the wait runs wherever the
// task's strand is scheduled.
awaitable<void> set_flag_after_a_wait(std::shared_ptr<std::atomic<bool>> ran) {
  co_await sleep_for(std::chrono::milliseconds(1));
  ran->store(true);
}

// Spawns a child on `wrap(own executor)` and blocks this task's thread until the child has
// run on: only a child on a strand of its own, not one nested in this task's strand, can.
awaitable<bool> child_runs_while_parent_blocks(
    std::function<boost::asio::any_io_executor(boost::asio::any_io_executor)> wrap) {
  // Shared ownership lets a child that runs late store its flag even after the parent has given up
  // waiting.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto own = co_await boost::asio::this_coro::executor;
  auto child = spawn(wrap(own), set_flag_after_a_wait(ran));
  co_return testing::eventually_blocking([&] { return ran->load(); });
}

// Each row hands spawn() an executor wrapped in a different way. If the child shared the parent's
// strand, it could not run on while the parent blocks, and the result would be false.
TEST(Task, SpawnedTasksNeverNestStrands) {
  // Two workers, so that one is left for the child while the parent blocks the other.
  Runtime rt(2);
  using Ex = boost::asio::any_io_executor;
  const struct {
    const char* name;
    std::function<Ex(Ex)> wrap;
  } cases[] = {
      {"the parent's own executor", [](Ex ex) { return ex; }},
      {"a strand of it", [](Ex ex) -> Ex { return boost::asio::make_strand(ex); }},
      {"a strand of the context's executor",
       [&rt](Ex) -> Ex { return boost::asio::make_strand(rt.io()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rt.block_on(spawn(rt.executor(), child_runs_while_parent_blocks(c.wrap)).join());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    // target() gives nullptr when the executor holds another type, so this shows that
    // io_executor() got through the strands to the io_context's own executor.
    EXPECT_NE(io_executor(c.wrap(rt.executor())).target<boost::asio::io_context::executor_type>(),
              nullptr);
  }
}

// Its only constructor from a value needs an int, so code that default-constructs a place for the
// task's result would not compile with it.
struct NoDefault {
  explicit NoDefault(int v) : v(v) {}
  int v;
};
awaitable<NoDefault> make_no_default() { co_return NoDefault(3); }

TEST(Task, ResultNeedNotBeDefaultConstructible) {
  Runtime rt(2);
  auto r = rt.block_on(spawn(rt.executor(), make_no_default()).join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->v, 3);
}

}  // namespace
}  // namespace qel::rt
