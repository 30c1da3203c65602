// The installed logger outlives the process's exit: a forced exit leaves threads running (the
// blocking pool, terminal readers), and they may log while exit runs the static destructors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "log/console.h"
#include "log/directives.h"
#include "log/dispatch.h"

namespace qel::log {
namespace {

constexpr int kLoggingThreads = 4;
// A sanitizer that reports while its leak check stops the threads at exit may deadlock with
// it: the alarm ends such a child, which then fails as a crash does.
constexpr unsigned kChildSeconds = 20;

std::atomic<int> g_logging{0};  // trivially destructible: still there for the threads at exit

// In the child of a death test: installs the process's logger (a console layer formatting JSON
// lines that go nowhere, so that only a sanitizer's report reaches standard error), starts
// threads that log without pause and exits while they do. The sanitizer turns a logger freed
// under them into a failed exit.
[[noreturn]] void exit_while_threads_log() {
  ::alarm(kChildSeconds);
  auto dispatch = std::make_shared<Dispatch>();
  dispatch->add_layer(
      default_filter(LogLevel::Info),
      std::make_shared<ConsoleLayer>(LogFormat::Json, TimeItems{}, false, [](std::string_view) {}));
  if (!set_global_default(std::move(dispatch))) std::_Exit(3);
  for (int i = 0; i < kLoggingThreads; ++i) {
    std::thread([] {
      QEL_INFO("qel_agent::runtime", "first");
      ++g_logging;
      for (std::uint64_t n = 0;; ++n) {
        QEL_INFO("qel_agent::runtime", "still running", {"n", n}, {"path", "/var/lib/qel"});
      }
    }).detach();
  }
  while (g_logging.load() < kLoggingThreads) std::this_thread::yield();
  std::exit(0);
}

// Each round is a process of its own; the freed logger is met in a short window at exit, so
// the rounds make a fault show on every run.
TEST(GlobalDispatch, ThreadsLoggingThroughExitFindTheLoggerStillThere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EXIT(exit_while_threads_log(), ::testing::ExitedWithCode(0), "");
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace qel::log
