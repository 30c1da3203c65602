#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "rt/notify.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/rt/eventually.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;

awaitable<int> throws() {
  co_await sleep_for(std::chrono::milliseconds(0));
  throw std::runtime_error("bad");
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

}  // namespace
}  // namespace qel::rt
