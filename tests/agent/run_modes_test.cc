// The console mode's top-level task: exit codes and events for every way the agent task and
// the shutdown signal can meet, with a scripted agent, a scripted signal and a short grace.
#include "agent/run_modes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "tests/support/log_recorder.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// What a scripted agent can do: raise the console interrupt (kept until the next wait takes
// it), and wait for the root token.
struct Console {
  std::shared_ptr<rt::Notify> interrupt = std::make_shared<rt::Notify>();
  void press_ctrl_c() { interrupt->notify_one(); }
};

// Set when the agent's coroutine frame is destroyed, which an abort does at its next await.
struct Unwound {
  std::shared_ptr<std::atomic<bool>> flag;
  ~Unwound() { flag->store(true); }
};

using Script = std::function<boost::asio::awaitable<AgentResult>(Console&, rt::CancellationToken)>;

boost::asio::awaitable<AgentResult> hang_forever() {
  co_await rt::sleep_for(std::chrono::hours(1));
  co_return AgentResult{};
}

TEST(RunUntilShutdown, ExitCodesAndEventsForEachEnding) {
  const struct {
    const char* name;
    Script agent;
    int code;
    Lines events;
  } cases[] = {
      {"clean end before any signal",
       [](Console&, rt::CancellationToken) -> boost::asio::awaitable<AgentResult> {
         co_return AgentResult{};
       },
       0, {}},
      {"agent error before any signal",
       [](Console&, rt::CancellationToken) -> boost::asio::awaitable<AgentResult> {
         co_return std::unexpected(AgentError(AgentError::Message{"node rejected"}));
       },
       1, {"error qel_agent exited with error error=node rejected"}},
      {"agent task throws",
       [](Console&, rt::CancellationToken) -> boost::asio::awaitable<AgentResult> {
         throw std::runtime_error("bug");
         co_return AgentResult{};
       },
       1, {"error qel_agent agent task panicked error=bug"}},
      {"one Ctrl-C and a clean stop",
       [](Console& console, rt::CancellationToken root) -> boost::asio::awaitable<AgentResult> {
         console.press_ctrl_c();
         co_await root.cancelled();
         co_return AgentResult{};
       },
       0, {"info qel_agent shutdown signal received"}},
      {"one Ctrl-C and a stop with an error",
       [](Console& console, rt::CancellationToken root) -> boost::asio::awaitable<AgentResult> {
         console.press_ctrl_c();
         co_await root.cancelled();
         co_return std::unexpected(AgentError(AgentError::Cancelled{}));
       },
       1, {"info qel_agent shutdown signal received",
           "error qel_agent exited with error error=cancelled"}},
      {"two Ctrl-C presses",
       [](Console& console, rt::CancellationToken root) -> boost::asio::awaitable<AgentResult> {
         console.press_ctrl_c();
         co_await root.cancelled();
         console.press_ctrl_c();
         co_return co_await hang_forever();
       },
       0, {"info qel_agent shutdown signal received",
           "warn qel_agent second shutdown signal; forcing exit"}},
      {"one Ctrl-C and an agent that does not stop",
       [](Console& console, rt::CancellationToken) -> boost::asio::awaitable<AgentResult> {
         console.press_ctrl_c();
         co_return co_await hang_forever();
       },
       0, {"info qel_agent shutdown signal received",
           "warn qel_agent graceful shutdown deadline exceeded; forcing exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogRecorder logs("qel_agent=info");
    Console console;
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    int code = -1;
    {
      rt::Runtime runtime(2);
      ConsoleOptions options{
          .agent =
              [&](rt::CancellationToken root) -> boost::asio::awaitable<AgentResult> {
            Unwound guard{unwound};
            co_return co_await c.agent(console, std::move(root));
          },
          .shutdown_signal = [&]() { return console.interrupt->notified(); },
          .grace = 50ms,
      };
      code = runtime.block_on(run_until_shutdown(std::move(options)));
      // An agent that ended has already unwound; an aborted one unwinds at its next await,
      // while the runtime still runs.
      for (int i = 0; i < 500 && !unwound->load(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(unwound->load());
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(logs.take(), c.events);
  }
}

// The agent's token is the root token itself: the signal cancels what the agent holds.
TEST(RunUntilShutdown, TheSignalCancelsTheTokenTheAgentWasGiven) {
  Console console;
  std::atomic<bool> seen_cancelled{false};
  rt::Runtime runtime(2);
  ConsoleOptions options{
      .agent = [&](rt::CancellationToken root) -> boost::asio::awaitable<AgentResult> {
        EXPECT_FALSE(root.is_cancelled());
        console.press_ctrl_c();
        co_await root.cancelled();
        seen_cancelled = root.is_cancelled();
        co_return AgentResult{};
      },
      .shutdown_signal = [&]() { return console.interrupt->notified(); },
      .grace = std::chrono::seconds(30),
  };
  EXPECT_EQ(runtime.block_on(run_until_shutdown(std::move(options))), 0);
  EXPECT_TRUE(seen_cancelled);
}

}  // namespace
}  // namespace qel::agent
