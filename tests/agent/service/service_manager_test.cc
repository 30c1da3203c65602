/*
 * Checks how service states become notify messages and exit statuses, and runs the dispatcher with
 * a service body that plays through a whole life. The fixture points NOTIFY_SOCKET at its own
 * receiver, so the reports made through set_service_status() can be read back in order. Inside
 * run_dispatcher() the body registers a control handler and reports its states; the last stopped
 * report decides the exit code.
 */
#include "agent/service/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/notify_receiver.h"

namespace qel::agent::service {
namespace {

using namespace std::chrono_literals;

// A service's own code passes through from 1 to 255. 0 and 256 become 1, since a process exit
// status has 8 bits and 0 would mean success. Any other error, such as 5, is sent as ERRNO with
// exit status 1.
TEST(ServiceStatus, ReportsBecomeNotifyMessagesAndExitStatuses) {
  const struct {
    ServiceStatus status;
    const char* message;
    int exit;
  } cases[] = {
      {{.state = ServiceState::Running}, "READY=1\nSTATUS=running", 0},
      {{.state = ServiceState::StopPending}, "STOPPING=1\nSTATUS=stopping", 0},
      {{.state = ServiceState::Stopped}, "STATUS=stopped\nEXIT_STATUS=0", 0},
      {{ServiceState::Stopped, kErrorServiceSpecific, 3},
       "STATUS=stopped with exit status 3\nEXIT_STATUS=3", 3},
      {{ServiceState::Stopped, kErrorServiceSpecific, 255},
       "STATUS=stopped with exit status 255\nEXIT_STATUS=255", 255},
      // No exit status says success or names another code than the service's.
      {{ServiceState::Stopped, kErrorServiceSpecific, 0},
       "STATUS=stopped with exit status 1\nEXIT_STATUS=1", 1},
      {{ServiceState::Stopped, kErrorServiceSpecific, 256},
       "STATUS=stopped with exit status 1\nEXIT_STATUS=1", 1},
      {{ServiceState::Stopped, 5, 0}, "STATUS=stopped: Input/output error\nERRNO=5\nEXIT_STATUS=1",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(notify_message(c.status), c.message);
    // The exit column has a meaning for stopped states alone.
    if (c.status.state == ServiceState::Stopped) {
      EXPECT_EQ(exit_status(c.status), c.exit);
    }
  }
}

// The process-wide NOTIFY_SOCKET of the test, put back afterwards.
class ServiceDispatcher : public testing::Test {
 protected:
  void SetUp() override { ::setenv("NOTIFY_SOCKET", manager_.address().c_str(), 1); }
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }

  test::NotifyReceiver manager_;
};

// A SIGTERM that comes before the handler is registered still reaches it, as STOP on the
// dispatcher's thread; the last stopped report's code is the exit status.
TEST_F(ServiceDispatcher, DeliversSigtermAsStopAndEndsWithTheStoppedReport) {
  // Guards controls and handler_thread, which the handler writes while the service body waits for
  // them.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::uint32_t> controls;
  std::optional<std::thread::id> handler_thread;
  std::optional<bool> variable_left;

  const auto dispatcher_thread = std::this_thread::get_id();
  auto exit_code = run_dispatcher("qel-agent", [&] {
    // Looked up inside the body, because that is when a service would start its children.
    variable_left = std::getenv("NOTIFY_SOCKET") != nullptr;
    ::raise(SIGTERM);
    ASSERT_TRUE(register_control_handler("qel-agent", [&](std::uint32_t control) {
      std::lock_guard lock(mu);
      controls.push_back(control);
      handler_thread = std::this_thread::get_id();
      changed.notify_all();
      return kNoError;
    }));
    ASSERT_TRUE(set_service_status({.state = ServiceState::Running}));
    {
      std::unique_lock lock(mu);
      // Waiting gives up the lock so that the handler can take it. The limit turns a lost signal
      // into a failed test instead of a hang.
      changed.wait_for(lock, 20s, [&] { return !controls.empty(); });
    }
    ASSERT_TRUE(set_service_status({ServiceState::Stopped, kErrorServiceSpecific, 7}));
  });
  ASSERT_TRUE(exit_code) << exit_code.error().message();
  EXPECT_EQ(*exit_code, 7);
  EXPECT_EQ(controls, std::vector<std::uint32_t>{kControlStop});
  EXPECT_EQ(handler_thread, dispatcher_thread);
  EXPECT_EQ(variable_left, false) << "the service's children would inherit NOTIFY_SOCKET";
  EXPECT_EQ(manager_.next(), "READY=1\nSTATUS=running");
  // No "stopping" message comes in between: the handler reports nothing itself, and the dispatcher
  // adds none.
  EXPECT_EQ(manager_.next(), "STATUS=stopped with exit status 7\nEXIT_STATUS=7");
  // Once the dispatcher has returned, no further report is accepted.
  EXPECT_FALSE(set_service_status({.state = ServiceState::Running}));
}

// Registering under a name other than the dispatcher's is refused. The body then returns without a
// stopped report, which counts as a failure and not as exit status 0.
TEST_F(ServiceDispatcher, AServiceThatReportsNoStopExitsWithOne) {
  auto exit_code = run_dispatcher("qel-agent", [] {
    ASSERT_FALSE(register_control_handler("another", [](std::uint32_t) { return kNoError; }));
  });
  ASSERT_TRUE(exit_code) << exit_code.error().message();
  EXPECT_EQ(*exit_code, 1);
}

}  // namespace
}  // namespace qel::agent::service
