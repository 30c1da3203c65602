#include "agent/session/sleep.h"

#include <gtest/gtest.h>

#include "rt/cancel.h"
#include "tests/support/io_thread.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;

TEST(SleepOrCancel, EndsWithTheFirstOfDelayAndToken) {
  test::IoThread io;
  rt::CancellationToken idle;
  EXPECT_EQ(io.run(sleep_or_cancel(1ms, idle)), SleepResult::Elapsed);

  rt::CancellationToken fired;
  fired.cancel();
  EXPECT_EQ(io.run(sleep_or_cancel(1h, fired)), SleepResult::Cancelled);

  // Cancelled while waiting (or, if the wait has not begun yet, before it): never sleeps out
  // the hour.
  rt::CancellationToken token;
  auto waiting = io.spawn(sleep_or_cancel(1h, token));
  token.cancel();
  EXPECT_EQ(waiting.get(), SleepResult::Cancelled);
}

}  // namespace
}  // namespace qel::agent
