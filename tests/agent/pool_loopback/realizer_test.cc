// The realizer task on the agent's runtime with a recording `ip`: the order of its steps, the
// one-step-at-a-time rule, and how it ends.
#include "agent/pool_loopback/realizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "rt/fs.h"
#include "rt/runtime.h"
#include "rt/socket_address.h"
#include "tests/agent/pool_loopback/ip_double.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace qel::agent::pool_loopback {
namespace {

namespace fs = std::filesystem;
using testing::IpLog;
using Lines = std::vector<std::string>;

// Carries the same MAC as nic_mac in v4, so the published entry has a link to match.
constexpr const char* kLinks = R"([{"ifname":"eth1","address":"52:54:00:aa:bb:01"}])";

PoolAddresses v4(std::uint64_t revision, std::string address) {
  return {.entries = {{.pool = "web", .nic_mac = "52:54:00:aa:bb:01", .gateway_mac = "",
                       .address = *rt::parse_ip_address(address)}},
          .revision = revision};
}

// Members are built top down and destroyed bottom up: record needs dir, ip needs record, and the
// handle goes before the runtime its task runs on. Starting is separate from construction so that
// a test can first leave a record or publish a value.
struct Realizer {
  test::TempDir dir;
  fs::path record = dir / "pool-loopbacks.json";
  std::shared_ptr<IpLog> ip = std::make_shared<IpLog>(record);
  std::shared_ptr<PoolAddressWatch> watch = PoolAddressWatch::channel();
  rt::Runtime runtime{2};
  std::optional<PoolLoopbackHandle> handle;

  Realizer() { ip->links(kLinks); }
  void start() {
    handle = PoolLoopback::start(runtime.executor(), dir.path(), watch->subscribe(),
                                 std::make_unique<testing::IpDouble>(ip));
  }
  void stop() { runtime.block_on(handle->stop()); }
  std::size_t count(const std::string& line) const {
    auto calls = ip->calls();
    return static_cast<std::size_t>(std::ranges::count(calls, line));
  }
};

TEST(PoolLoopbackRealizer, UndoesTheEarlierRunThenRealizesAnEarlyValue) {
  Realizer r;
  // The temporary stream closes at the end of this statement, so the whole record is in the file
  // before the start.
  std::ofstream(r.record)
      << R"([{"pool":"web","address":"192.0.2.9","dev":"eth1","table":null,"gateway_mac":null}])";
  r.watch->publish(v4(1, "192.0.2.10"));
  r.start();
  ASSERT_TRUE(r.ip->wait_calls(3));
  r.stop();
  EXPECT_EQ(r.ip->calls(), (Lines{"ip addr del 192.0.2.9/32 dev lo", "ip -j link show",
                                  "ip addr replace 192.0.2.10/32 dev lo",
                                  "ip addr del 192.0.2.10/32 dev lo"}));
  EXPECT_FALSE(fs::exists(r.record));
}

TEST(PoolLoopbackRealizer, ABurstDuringARealizeLeadsToOneMore) {
  Realizer r;
  test::LogRecorder logs("qel_agent=warn");
  r.start();
  r.ip->hold("ip -j link show");
  r.watch->publish(v4(1, "192.0.2.1"));
  ASSERT_TRUE(r.ip->wait_held());
  for (int i = 2; i <= 11; ++i) r.watch->publish(v4(static_cast<std::uint64_t>(i), "192.0.2." + std::to_string(i)));
  r.ip->release();
  // Two calls belong to the first value; the other three are the second listing, the delete of the
  // old address and the replace with the last one.
  ASSERT_TRUE(r.ip->wait_calls(5));
  r.stop();
  EXPECT_EQ(r.ip->calls(), (Lines{"ip -j link show", "ip addr replace 192.0.2.1/32 dev lo",
                                  "ip -j link show", "ip addr del 192.0.2.1/32 dev lo",
                                  "ip addr replace 192.0.2.11/32 dev lo",
                                  "ip addr del 192.0.2.11/32 dev lo"}));
  EXPECT_EQ(logs.take(), Lines{});
}

TEST(PoolLoopbackRealizer, AStopDuringARealizeWaitsThenReleases) {
  Realizer r;
  r.start();
  r.ip->hold("ip addr replace");
  r.watch->publish(v4(1, "192.0.2.1"));
  ASSERT_TRUE(r.ip->wait_held());
  // The stop blocks until it is complete, so on this thread the release below would never be
  // reached. Whether the stop request or the release lands first, the expected calls are the same.
  auto stopped = std::async(std::launch::async, [&r] { r.stop(); });
  r.ip->release();
  stopped.get();
  EXPECT_EQ(r.ip->calls(), (Lines{"ip -j link show", "ip addr replace 192.0.2.1/32 dev lo",
                                  "ip addr del 192.0.2.1/32 dev lo"}));
}

TEST(PoolLoopbackRealizer, ReleasesAndEndsWhenTheWatchIsGone) {
  Realizer r;
  test::LogRecorder logs("qel_agent=warn");
  r.watch->publish(v4(1, "192.0.2.1"));
  r.start();
  ASSERT_TRUE(r.ip->wait_calls(2));
  // Dropping the publishing side must make the task release its address by itself, so the third
  // call is awaited before any stop.
  r.watch.reset();
  ASSERT_TRUE(r.ip->wait_calls(3));
  EXPECT_EQ(r.ip->calls().back(), "ip addr del 192.0.2.1/32 dev lo");
  r.stop();
  EXPECT_EQ(r.ip->calls().size(), 3u);
  EXPECT_EQ(logs.take(), Lines{});
}

TEST(PoolLoopbackRealizer, APanickingStepIsLoggedAndTheRealizerGoesOn) {
  Realizer r;
  test::LogRecorder logs("qel_agent=warn");
  r.start();
  r.ip->throw_on_calls(true);
  r.watch->publish(v4(1, "192.0.2.1"));
  // Throwing is turned off only after the panic is logged; sooner, the first step might run
  // against a working double and log nothing.
  ASSERT_TRUE(logs.wait_for("pool address step panicked"));
  r.ip->throw_on_calls(false);
  r.watch->publish(v4(2, "192.0.2.2"));
  ASSERT_TRUE(r.ip->wait_calls(3));
  r.stop();
  EXPECT_EQ(r.count("ip addr replace 192.0.2.2/32 dev lo"), 1u);
  EXPECT_EQ(logs.take(), Lines{"error qel_agent::pool_loopback pool address step panicked"});
}

// A step whose wait ends without its result ends the task: no release, the record stays for
// the next run, and the stop after it has nothing to say.
TEST(PoolLoopbackRealizer, AnAbortedStepEndsTheTaskWithoutARelease) {
  Realizer r;
  test::LogRecorder logs("qel_agent=warn");
  r.start();
  r.ip->hold("ip addr replace");
  r.watch->publish(v4(1, "192.0.2.1"));
  ASSERT_TRUE(r.ip->wait_held());
  // The abort ends the task's wait, not the step, which stays inside the held call until the
  // release lets it finish.
  r.handle->task.abort();
  ASSERT_TRUE(logs.wait_for("pool address step did not run"));
  r.ip->release();
  r.stop();
  // The address was added and no delete follows. The record that remains is what lets a later
  // start undo it, as in the first test.
  EXPECT_EQ(r.ip->calls(), (Lines{"ip -j link show", "ip addr replace 192.0.2.1/32 dev lo"}));
  EXPECT_TRUE(fs::exists(r.record));
  EXPECT_EQ(logs.messages(), Lines{"pool address step did not run"});
}

}  // namespace
}  // namespace qel::agent::pool_loopback
