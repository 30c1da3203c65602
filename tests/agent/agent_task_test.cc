// The agent task's start-up and hand-over to the session loop, in process against the real
// test server, with the session loop replaced by a probe of the context it receives.
#include "agent/agent_task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fstream>

#include "agent/logcap.h"
#include "agent/runtime/session_context.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "tests/support/agent_server.h"
#include "tests/support/log_recorder.h"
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
  std::filesystem::path converge_dir;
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
          .data_dir = context.data_dir,
          .converge_dir = context.converge_dir,
          .backoff_current = context.backoff.current(),
          .cancel_is_root = !context.cancel.is_cancelled(),
      };
      root.cancel();
      out.seen.cancel_is_root = out.seen.cancel_is_root && context.cancel.is_cancelled();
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
  EXPECT_EQ(r.seen.converge_dir, dir / "data");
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

}  // namespace
}  // namespace qel::agent
