// The OS DNS supervisor on the agent's runtime, over a temporary tree standing in for the
// node's files and a recording runner: one step at a time, what a stop waits for, how
// failures end or do not end it, and the drift watch.
#include "agent/os_dns/supervisor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stdexcept>

#include "agent/os_dns/resolv_conf_text.h"
#include "rt/fs.h"
#include "rt/runtime.h"
#include "tests/agent/os_dns/runner_double.h"
#include "tests/support/eventually.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace qel::agent::os_dns {
namespace {

namespace fs = std::filesystem;
using testing::RunnerLog;
using Lines = std::vector<std::string>;

// Holds a supervisor and all it touches. Members are destroyed in reverse order, so the handle and
// then the runtime go before the runner, the channel and the directory that running steps use. dir
// comes first because paths is built from it.
struct Supervised {
  test::TempDir dir;
  NodeDnsPaths paths{dir / "etc" / "resolv.conf", dir / "run" / "systemd" / "resolve",
                     dir / "sys" / "class" / "net"};
  std::shared_ptr<RunnerLog> runner = std::make_shared<RunnerLog>();
  std::pair<rt::WatchSender<std::optional<Zones>>, rt::WatchReceiver<std::optional<Zones>>>
      zones = rt::watch_channel<std::optional<Zones>>(std::nullopt);
  rt::Runtime runtime{2};
  std::optional<OsDnsHandle> handle;

  explicit Supervised(bool resolved) {
    fs::create_directories(paths.resolv_conf.parent_path());
    fs::create_directories(paths.sys_class_net);
    // This directory decides the way taken: with it the supervisor runs resolvectl on a link of
    // its own, without it the supervisor rewrites resolv.conf.
    if (resolved) fs::create_directories(paths.resolved_dir);
  }
  void start(rt::WatchReceiver<std::optional<Zones>> rx) {
    OsDnsOptions options;
    options.paths = paths;
    options.runner = std::make_unique<testing::RunnerDouble>(runner);
    options.settle_delay = std::chrono::milliseconds(10);
    handle = OsDns::start(runtime.executor(), dir.path(), *rt::parse_socket_address("0.0.0.0:53"),
                          Upstreams(), std::move(rx), std::move(options));
  }
  void start() { start(zones.second); }
  // A watch channel keeps just the newest value, so pushes made while a step runs overwrite one
  // another.
  void push(std::string zone) { zones.first.send(Zones{std::move(zone), std::nullopt}); }
  void stop() { runtime.block_on(handle->stop()); }
  std::size_t count_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& line : runner->calls()) n += line.starts_with(prefix);
    return n;
  }
};

// The order matters: revert names the link, so it has to run while the link still exists.
const Lines kRevert = {"resolvectl revert qeldns0", "ip link del qeldns0"};

TEST(OsDnsSupervisor, PushesDuringAnApplyLeadToOneMoreWithTheLatest) {
  Supervised s(true);
  s.start();
  s.runner->hold("ip link add");
  s.push("z1.corp");
  ASSERT_TRUE(s.runner->wait_held());
  // z2 to z11 arrive while the apply of z1 is held. Only z11 is left to read afterwards, so link
  // creations total 2, not 11.
  for (int i = 2; i <= 11; ++i) s.push("z" + std::to_string(i) + ".corp");
  s.runner->release();
  ASSERT_TRUE(rt::testing::eventually_blocking([&] { return s.count_prefix("ip link add") == 2; }));
  // The wait above ends at the second "ip link add", before that apply has reached its domain
  // command. Stopping lets it finish, so the calls copied next are complete and end with the
  // removal.
  s.stop();
  const Lines calls = s.runner->calls();
  EXPECT_EQ(s.count_prefix("ip link add"), 2u);
  EXPECT_EQ(s.count_prefix("resolvectl domain qeldns0 z11.corp"), 1u);
  EXPECT_EQ(s.count_prefix("resolvectl domain"), 2u);
  EXPECT_EQ(Lines(calls.end() - 2, calls.end()), kRevert);
}

TEST(OsDnsSupervisor, AStopDuringAnApplyWaitsThenRemoves) {
  Supervised s(true);
  s.start();
  s.runner->hold("resolvectl domain");
  s.push("web.corp");
  ASSERT_TRUE(s.runner->wait_held());
  // stop() blocks until the held apply is through, so it needs a thread of its own while this one
  // releases the runner. Whether the release or the stop comes first, the expected calls are the
  // same.
  auto stopped = std::async(std::launch::async, [&s] { s.stop(); });
  s.runner->release();
  stopped.get();
  const Lines calls = s.runner->calls();
  ASSERT_GE(calls.size(), 3u);
  // The third call from the end is the released apply's domain command: the apply was not cut
  // short, and the removal follows it directly.
  EXPECT_EQ(calls[calls.size() - 3], "resolvectl domain qeldns0 web.corp ~corp");
  EXPECT_EQ(Lines(calls.end() - 2, calls.end()), kRevert);
  EXPECT_FALSE(fs::exists(s.dir / "os-dns.json"));
}

TEST(OsDnsSupervisor, APanickingStepIsLoggedAndTheNextPushApplies) {
  Supervised s(true);
  test::LogRecorder logs("qel_agent=error");
  bool broken = true;
  s.runner->script([&broken](const std::string& line) -> std::optional<CapturedCommand> {
    if (broken && line.starts_with("ip link add")) throw std::runtime_error("runner broke");
    return std::nullopt;
  });
  s.start();
  s.push("web.corp");
  ASSERT_TRUE(logs.wait_for("OS DNS configuration step panicked"));
  // Cleared before the push, so the apply which that push starts finds the command working again.
  broken = false;
  s.push("app.corp");
  ASSERT_TRUE(rt::testing::eventually_blocking(
      [&] { return s.count_prefix("resolvectl domain qeldns0 app.corp") == 1; }));
  s.stop();
  EXPECT_EQ(logs.take(), Lines{"error qel_agent::os_dns OS DNS configuration step panicked"});
}

TEST(OsDnsSupervisor, AStepThatDidNotRunEndsTheSupervisor) {
  Supervised s(true);
  test::LogRecorder logs("qel_agent=warn");
  s.start();
  s.runner->hold("ip link add");
  s.push("web.corp");
  ASSERT_TRUE(s.runner->wait_held());
  // The task is aborted while its step is still held in the runner, so the supervisor sees a step
  // without a result, which unlike a throwing step ends it.
  s.handle->task.abort();
  ASSERT_TRUE(logs.wait_for("OS DNS configuration step did not run"));
  s.runner->release();
  s.stop();
  // The supervisor had already ended, so stop() returns without the usual removal.
  EXPECT_EQ(s.count_prefix("resolvectl revert"), 0u);
  EXPECT_EQ(logs.messages(), Lines{"OS DNS configuration step did not run"});
}

TEST(OsDnsSupervisor, AHandEditedResolvConfIsPutBack) {
  Supervised s(false);
  test::LogRecorder logs("qel_agent=debug");
  std::ofstream(s.paths.resolv_conf) << "nameserver 10.0.0.2\n";
  s.start();
  s.push("web.corp");
  auto generated = [&] {
    auto text = rt::read_file(s.paths.resolv_conf);
    return text && is_generated_resolv_conf(*text);
  };
  ASSERT_TRUE(rt::testing::eventually_blocking(generated));
  // The watch begins after the apply that wrote the file: edit until it has seen an edit.
  bool noticed = false;
  // An edit made before the watch begins goes unnoticed, hence the repeats: at most 400 rounds of
  // 50 ms, about 20 seconds. Each round writes the same text, so their number does not affect the
  // final check.
  for (int i = 0; i < 400 && !noticed; ++i) {
    std::ofstream(s.paths.resolv_conf) << "nameserver 10.9.9.9\n";
    noticed = logs.wait_for("the node's DNS configuration was rewritten; re-asserting", 1,
                            std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(noticed);
  ASSERT_TRUE(rt::testing::eventually_blocking(generated));
  s.stop();
  EXPECT_EQ(rt::read_file(s.paths.resolv_conf).value_or(""), "nameserver 10.9.9.9\n");
}

// The store applies a state whatever its zone texts; the node's DNS routes only DNS names:
// a line feed never gets to a command.
TEST(OsDnsSupervisor, AZoneThatIsNotADnsNameReachesNoCommand) {
  Supervised s(true);
  test::LogRecorder logs("qel_agent=error");
  ResolverStore store;
  // Takes its zones from a real store in place of the fixture's channel, so push() has no effect
  // in this test.
  s.start(store.subscribe());
  ResolverState bad{.project = "web\nresolvectl", .revision = 1, .pools = {}, .suffix = "corp",
                    .org_code = "acme", .public_base_domain = "", .serve_public_zone = false};
  EXPECT_EQ(store.apply(bad), ResolverStore::Applied::yes);
  ASSERT_TRUE(logs.wait_for("a zone that is not a DNS name cannot be routed to the agent resolver"));
  ResolverState good = bad;
  good.project = "web";
  good.revision = 2;
  EXPECT_EQ(store.apply(good), ResolverStore::Applied::yes);
  // One domain command in total means the refused zone issued none, and that the supervisor went
  // on to apply the next state.
  ASSERT_TRUE(rt::testing::eventually_blocking(
      [&] { return s.count_prefix("resolvectl domain") == 1; }));
  s.stop();
  for (const auto& line : s.runner->calls()) EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(s.count_prefix("resolvectl domain qeldns0 web.corp"), 1u);
}

}  // namespace
}  // namespace qel::agent::os_dns
