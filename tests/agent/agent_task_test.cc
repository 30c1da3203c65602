// The agent task's start-up and hand-over to the session loop, in process against the real
// test server, with the session loop replaced by a probe of the context it receives.
#include "agent/agent_task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fstream>

#include "agent/logs/log_buffer.h"
#include "agent/pool_loopback/pool_addresses.h"
#include "agent/session/session_context.h"
#include "agent/session/session_opened.h"
#include "rt/time.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "tests/agent/os_dns/runner_double.h"
#include "tests/agent/pool_loopback/ip_double.h"
#include "tests/support/agent_server.h"
#include "tests/support/eventually.h"
#include "tests/support/log_recorder.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the session loop was handed, copied out of the context.
struct Seen {
  bool called = false;
  std::string server_url;
  std::optional<std::string> token;
  std::filesystem::path data_dir;
  std::chrono::nanoseconds backoff_current{};
  bool cancel_is_root = false;
};

struct Run {
  AgentResult result;
  Seen seen;
  std::vector<std::string> events;
};

AgentCli cli_for(std::string server, const std::filesystem::path& data_dir,
                 std::string dns_bind = "127.0.0.1:0") {
  AgentCli cli;
  cli.server = std::move(server);
  cli.data_dir = data_dir.string();
  cli.token = "pool-token";
  cli.dns_bind = *rt::parse_socket_address(dns_bind);
  return cli;
}

// Runs the agent task; the session loop records its context and ends with `session_result`.
Run run(AgentCli cli, AgentResult session_result = {}, bool cancelled_first = false) {
  test::LogRecorder logs("qel_agent=info");
  Run out{.result = {}, .seen = {}, .events = {}};
  rt::CancellationToken root;
  if (cancelled_first) root.cancel();
  {
    rt::Runtime runtime(2);
    SessionLoop loop = [&](SessionContext context) -> asio::awaitable<AgentResult> {
      out.seen = Seen{
          .called = true,
          .server_url = context.server_url,
          .token = context.token,
          .data_dir = context.node.data_dir,
          .backoff_current = context.backoff.current(),
          .cancel_is_root = !context.node.shutdown.is_cancelled(),
      };
      root.cancel();
      out.seen.cancel_is_root = out.seen.cancel_is_root && context.node.shutdown.is_cancelled();
      co_return session_result;
    };
    out.result = runtime.block_on(
        run_agent(std::move(cli), std::make_shared<LogBuffer>(), root, std::move(loop)));
  }
  out.events = logs.take();
  return out;
}

bool has_event(const Run& r, std::string_view prefix) {
  for (const auto& e : r.events) {
    if (e.starts_with(prefix)) return true;
  }
  return false;
}

test::AgentTestServer& answering_ping(test::AgentTestServer& server) {
  v1::PingResponse pong;
  pong.set_pong("pong");
  server.on("Ping", [pong](const test::ReceivedCall&) { return test::Reply::ok(pong); });
  return server;
}

TEST(AgentTask, HandsTheSessionLoopAContextBuiltFromTheCommandLine) {
  test::AgentTestServer server;
  answering_ping(server);
  test::TempDir dir;
  auto r = run(cli_for("http://" + server.address() + "//", dir / "data"));

  ASSERT_TRUE(r.result) << r.result.error().message();
  ASSERT_TRUE(r.seen.called);
  EXPECT_EQ(r.seen.server_url, "http://" + server.address());
  EXPECT_EQ(r.seen.token, "pool-token");
  EXPECT_EQ(r.seen.data_dir, dir / "data");
  EXPECT_EQ(r.seen.backoff_current, 1s);
  EXPECT_TRUE(r.seen.cancel_is_root);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "seed.key"));
  EXPECT_EQ(server.calls("Ping").size(), 1u);
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events[0], "info qel_agent::runtime starting agent data_dir=" +
                             (dir / "data").string() + " server=http://" + server.address());
  EXPECT_TRUE(has_event(r, "info qel_agent::runtime agent transport selected for this process "
                           "transport=native-grpc reason=probe succeeded"));
  EXPECT_TRUE(has_event(r, "info qel_agent::resolver internal DNS resolver listening "
                           "bind=127.0.0.1:"));
}

TEST(AgentTask, ATunnelUrlSkipsTheProbeAndEnrollsOverHttp) {
  test::AgentTestServer server;
  test::TempDir dir;
  const struct {
    std::string scheme;
    std::string http;
  } cases[] = {{"ws", "http"}, {"wss", "https"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    auto r = run(cli_for(c.scheme + "://" + server.address() + "/", dir / c.scheme));
    ASSERT_TRUE(r.result) << r.result.error().message();
    EXPECT_EQ(r.seen.server_url, c.http + "://" + server.address());
    EXPECT_TRUE(has_event(r, "info qel_agent::runtime agent transport selected for this "
                             "process transport=websocket-tunnel reason=named by --server"));
  }
  EXPECT_TRUE(server.calls().empty());
}

TEST(AgentTask, ATakenDnsPortIsAWarningAndTheSessionsStillRun) {
  test::AgentTestServer server;
  answering_ping(server);
  test::TempDir dir;
  asio::io_context io;
  asio::ip::udp::socket taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto bind = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  auto r = run(cli_for("http://" + server.address(), dir / "data", bind));
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_TRUE(r.seen.called);
  EXPECT_TRUE(has_event(r, "warn qel_agent::resolver internal DNS resolver not started bind=" +
                               bind + " error="));
  EXPECT_FALSE(has_event(r, "info qel_agent::resolver internal DNS resolver listening"));
}

// Failures before the session loop: its result, and that nothing further ran.
TEST(AgentTask, StartUpFailuresEndTheTaskBeforeAnySession) {
  test::TempDir dir;
  std::ofstream(dir / "file") << "not a directory";
  std::filesystem::create_directory(dir / "bad-seed");
  std::ofstream(dir / "bad-seed" / "seed.key") << "not a seed\n";
  const struct {
    const char* name;
    AgentCli cli;
    bool cancelled_first;
    std::string error;  // empty: success
  } cases[] = {
      {"data directory under a file", cli_for("http://127.0.0.1:1", dir / "file" / "data"), false,
       "create data dir " + (dir / "file" / "data").string() + ": Not a directory"},
      {"damaged seed file", cli_for("http://127.0.0.1:1", dir / "bad-seed"), false,
       "seed file " + (dir / "bad-seed" / "seed.key").string() +
           " is not a base64url 32-byte ed25519 seed"},
      {"unsupported scheme", cli_for("ftp://example.com/", dir / "ftp"), false,
       R"(invalid server URL "ftp://example.com": unsupported scheme ftp)"},
      {"cancelled before the transport is chosen", cli_for("http://127.0.0.1:1", dir / "c"), true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.cli, {}, c.cancelled_first);
    EXPECT_FALSE(r.seen.called);
    if (c.error.empty()) {
      EXPECT_TRUE(r.result);
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().message(), c.error);
    }
    // Nothing after "starting agent": no probe warning, no selection, no listener.
    ASSERT_EQ(r.events.size(), 1u) << testing::PrintToString(r.events);
    EXPECT_TRUE(r.events[0].starts_with("info qel_agent::runtime starting agent")) << r.events[0];
  }
}

// Apps whose stop takes a while, as a provider's detach or a kill's grace does.
class SlowToStopApps final : public ConvergeApps {
 public:
  asio::awaitable<PassOutcome> run_pass(NodeSummary, rt::CancellationToken) override {
    passed = true;
    co_return PassOutcome::done({"web"});
  }
  asio::awaitable<void> reap_exited() override { co_return; }
  asio::awaitable<void> stop_all() override {
    if (!passed) co_return;  // the stop before the pass has nothing to stop
    co_await rt::sleep_for(1s);
    stopped = true;
  }
  std::atomic<bool> passed = false;
  std::atomic<bool> stopped = false;
};

// The task does not return while a converge loop the session loop stopped is still stopping
// its apps: apps never outlive the agent unsupervised.
TEST(AgentTask, WaitsForStoppedConvergeLoopsToStopTheirApps) {
  test::AgentTestServer server;
  answering_ping(server);
  test::TempDir dir;
  auto apps = std::make_shared<SlowToStopApps>();
  rt::CancellationToken root;
  rt::Runtime runtime(2);
  SessionLoop loop = [&](SessionContext context) -> asio::awaitable<AgentResult> {
    context.converge_apps = [apps](const NodeServices&) -> std::shared_ptr<ConvergeApps> {
      return apps;
    };
    v1::ConnectResponse opened;
    opened.set_session("s-1");
    opened.set_summary_json(R"({"version": 1})");
    co_await handle_session_opened(context, opened, "node-1");
    while (!apps->passed) co_await rt::sleep_for(5ms);
    stop_converge_loop(context);
    co_return AgentResult{};
  };
  auto result = runtime.block_on(run_agent(cli_for("http://" + server.address(), dir / "data"),
                                           std::make_shared<LogBuffer>(), root,
                                           std::move(loop)));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(apps->stopped);
}

TEST(AgentTask, TheSessionLoopsErrorIsTheTasksResult) {
  test::AgentTestServer server;
  answering_ping(server);
  test::TempDir dir;
  auto r = run(cli_for("http://" + server.address(), dir / "data"),
               std::unexpected(AgentError(AgentError::RegistrationTokenRequired{})));
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().is<AgentError::RegistrationTokenRequired>());
}

// A password in --server is shown as "***" in every event and error text, while the URL
// itself reaches enrollment unchanged.
TEST(AgentTask, APasswordInTheServerUrlStaysOutOfLogsAndErrors) {
  test::AgentTestServer server;
  answering_ping(server);
  test::TempDir dir;
  const std::string creds = "user:s3cret@";
  const struct {
    std::string name;
    std::string url;
    std::string shown;   // in "starting agent"
    std::string http;    // the enrollment base; empty when start-up fails
    std::string error;   // empty: start-up succeeds
  } cases[] = {
      {"native", "http://" + creds + server.address(), "http://user:***@" + server.address(),
       "http://" + creds + server.address(), ""},
      {"tunnel", "ws://" + creds + server.address(), "ws://user:***@" + server.address(),
       "http://" + creds + server.address(), ""},
      {"refused", "ftp://" + creds + "example.com", "ftp://user:***@example.com", "",
       R"(invalid server URL "ftp://user:***@example.com": unsupported scheme ftp)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(cli_for(c.url, dir / c.name));
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events[0], "info qel_agent::runtime starting agent data_dir=" +
                               (dir / c.name).string() + " server=" + c.shown);
    for (const auto& e : r.events) EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
    if (c.error.empty()) {
      ASSERT_TRUE(r.result) << r.result.error().message();
      EXPECT_EQ(r.seen.server_url, c.http);
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().message(), c.error);
    }
  }
  EXPECT_EQ(server.calls("Ping").size(), 1u);
}

// The node-network services with doubles for the node's commands: started with the switches,
// applied during the session loop, undone after it (the OS DNS one first), and never started
// by the agent itself.
struct NodeNetwork {
  test::TempDir dir;
  std::filesystem::path data = dir / "data";
  os_dns::NodeDnsPaths paths{dir / "etc" / "resolv.conf", dir / "run" / "systemd" / "resolve",
                             dir / "sys" / "class" / "net"};
  std::shared_ptr<os_dns::testing::RunnerLog> dns = std::make_shared<os_dns::testing::RunnerLog>();
  std::shared_ptr<pool_loopback::testing::IpLog> ip =
      std::make_shared<pool_loopback::testing::IpLog>();

  NodeNetwork() {
    std::filesystem::create_directories(paths.resolv_conf.parent_path());
    std::filesystem::create_directories(paths.resolved_dir);
    std::filesystem::create_directories(paths.sys_class_net);
    std::filesystem::create_directories(data);
    ip->links(R"([{"ifname":"eth1","address":"52:54:00:aa:bb:01"}])");
  }
  RuntimeParams params(const std::string& server, bool dns_bound) {
    RuntimeParams p{
        .server_url = server,
        .data_dir = data,
        .token = "pool-token",
        .dns_bind = std::nullopt,
        .log_buffer = std::make_shared<LogBuffer>(),
        .cancel = {},
        .signing_key = test::signing_key(7),
        .enroll_time_limit = std::nullopt,
        .run_sessions = {},
        .os_dns = true,
        .os_dns_options = {},
        .pool_loopback = true,
        .pool_runner = std::make_unique<pool_loopback::testing::IpDouble>(ip),
    };
    if (dns_bound) p.dns_bind = *rt::parse_socket_address("127.0.0.1:0");
    p.os_dns_options.paths = paths;
    p.os_dns_options.runner = std::make_unique<os_dns::testing::RunnerDouble>(dns);
    return p;
  }
};

// A session loop that pushes a resolver state and pool addresses, waits until both reached
// the node's commands, and ends.
asio::awaitable<AgentResult> push_and_end(SessionContext context,
                                          std::shared_ptr<os_dns::testing::RunnerLog> dns,
                                          std::shared_ptr<pool_loopback::testing::IpLog> ip) {
  ResolverState state;
  state.project = "web";
  state.revision = 1;
  state.suffix = "corp";
  state.org_code = "acme";
  context.node.resolver_store.apply(std::move(state));
  PoolAddresses addresses;
  addresses.revision = 1;
  addresses.entries.push_back(PoolAddress{.pool = "web", .nic_mac = "52:54:00:aa:bb:01",
                                          .gateway_mac = "",
                                          .address = *rt::parse_ip_address("192.0.2.10")});
  context.node.pool_addresses->publish(std::move(addresses));
  std::function<bool()> applied = [dns, ip] {
    auto dns_calls = dns->calls();
    auto ip_calls = ip->calls();
    return std::ranges::count(dns_calls, "resolvectl domain qeldns0 web.corp ~corp") == 1 &&
           std::ranges::count(ip_calls, "ip addr replace 192.0.2.10/32 dev lo") == 1;
  };
  const bool seen = co_await rt::testing::eventually(applied);
  EXPECT_TRUE(seen);
  co_return AgentResult{};
}

TEST(AgentTask, NodeNetworkServicesRunForTheSessionsAndAreUndoneAfter) {
  test::AgentTestServer server;
  answering_ping(server);
  NodeNetwork node;
  // What the OS DNS integration had run when the pool address release began.
  std::vector<std::string> dns_at_release;
  node.ip->script([&](const std::string& line) -> std::optional<CapturedCommand> {
    if (line.starts_with("ip addr del") && dns_at_release.empty()) dns_at_release = node.dns->calls();
    return std::nullopt;
  });
  auto p = node.params("http://" + server.address(), true);
  p.run_sessions = [&node](SessionContext context) {
    return push_and_end(std::move(context), node.dns, node.ip);
  };
  {
    rt::Runtime runtime(2);
    auto result = runtime.block_on(run_runtime(std::move(p)));
    ASSERT_TRUE(result) << result.error().message();
  }
  const std::vector<std::string> revert = {"resolvectl revert qeldns0", "ip link del qeldns0"};
  auto dns_calls = node.dns->calls();
  ASSERT_GE(dns_calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(dns_calls.end() - 2, dns_calls.end()), revert);
  // The listener is off port 53, so only the link can name it.
  EXPECT_EQ(std::ranges::count_if(dns_calls,
                                  [](const std::string& l) { return l.starts_with("resolvectl dns qeldns0 127.0.0.1:"); }),
            1);
  EXPECT_EQ(node.ip->calls().back(), "ip addr del 192.0.2.10/32 dev lo");
  EXPECT_EQ(dns_at_release, dns_calls);
  EXPECT_FALSE(std::filesystem::exists(node.data / "os-dns.json"));
  EXPECT_FALSE(std::filesystem::exists(node.data / "pool-loopbacks.json"));
}

TEST(AgentTask, WithoutAListenerTheNodesDnsIsLeftAlone) {
  test::AgentTestServer server;
  answering_ping(server);
  NodeNetwork node;
  auto p = node.params("http://" + server.address(), false);
  p.pool_loopback = false;
  p.run_sessions = [](SessionContext) -> asio::awaitable<AgentResult> { co_return AgentResult{}; };
  {
    rt::Runtime runtime(2);
    auto result = runtime.block_on(run_runtime(std::move(p)));
    ASSERT_TRUE(result) << result.error().message();
  }
  EXPECT_EQ(node.dns->calls(), std::vector<std::string>{});
  EXPECT_EQ(node.ip->calls(), std::vector<std::string>{});
}

// The agent itself passes both switches off, whatever the command line says. (Were either on,
// this run would still leave the host alone: no push reaches the realizer, and a listener off
// port 53 cannot be named in resolv.conf.)
TEST(AgentTask, TheAgentStartsNoNodeNetworkService) {
  test::AgentTestServer server;
  answering_ping(server);
  test::TempDir dir;
  auto cli = cli_for("http://" + server.address(), dir / "data");
  cli.no_os_dns = false;
  cli.no_pool_loopback = false;
  auto r = run(cli);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "os-dns.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "pool-loopbacks.json"));
  for (const auto& e : r.events) {
    EXPECT_EQ(e.find("qel_agent::os_dns"), std::string::npos) << e;
    EXPECT_EQ(e.find("qel_agent::pool_loopback"), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace qel::agent
