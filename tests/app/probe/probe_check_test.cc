/*
 * Runs whole probe checks over real sockets and a real shell command, and compares the exact
 * failure texts. Each test goes through the fixture's check(), which builds the context and the
 * spec and blocks until the probe has its result. The later tests give it several targets, to pin
 * down that one failing target fails the check and which target's error is reported.
 */
#include "app/probe/probe_check.h"

#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "tests/support/http_server.h"
#include "tests/support/tcp_listener.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

class ProbeCheckTest : public ::testing::Test {
 protected:
  Result<> check(ProbeKind kind, std::optional<std::string> host,
                 std::vector<std::string> delivered = {},
                 std::chrono::milliseconds timeout = 20s) {
    ProbeContext context{dir.path(), std::move(host), {}, {}};
    if (!delivered.empty()) {
      context.delivered_on = [delivered](const std::string&) { return delivered; };
    }
    const ProbeSpec spec{"ep", 10s, timeout, std::move(kind)};
    return runtime.block_on(run_probe_check(spec, context));
  }
  static std::string refused(const char* host, std::uint16_t port) {
    return "connect to " + std::string(host) + " port " + std::to_string(port) +
           " failed: Connection refused";
  }

  rt::Runtime runtime{2};
  test::TempDir dir;
};

TEST_F(ProbeCheckTest, EveryKindRunsItsCheck) {
  test::TcpListener open;
  test::HttpServer http;
  // An error status on a connection that works: the probe has to judge the reply, not just the
  // connect.
  http.set_default(test::HttpReply{.status = 503});
  const struct {
    const char* name;
    ProbeKind kind;
    std::string failure;  // empty: passes
  } cases[] = {
      {"tcp", TcpProbe{open.port()}, ""},
      {"http", HttpProbe{http.port(), "/healthz", false},
       "http probe /healthz on 127.0.0.1 returned 503"},
      {"command", CommandProbe{CommandValue::shell("exit 4")},
       "probe command exited with exit code: 4"},
      {"nothing to check", NoProbe{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check(c.kind, std::nullopt);
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
}

TEST_F(ProbeCheckTest, EveryTargetMustPass) {
  // Bound to 127.0.0.1 only: the same port on 127.0.0.2 refuses.
  test::TcpListener open("127.0.0.1");
  const auto port = open.port();
  EXPECT_TRUE(check(TcpProbe{port}, std::nullopt, {"127.0.0.1"}));

  const auto result = check(TcpProbe{port}, std::nullopt, {"127.0.0.1", "127.0.0.2"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), refused("127.0.0.2", port));
}

TEST_F(ProbeCheckTest, FailureOfTheFirstTargetInOrderWins) {
  // The first target times out; the second is refused long before.
  test::TcpListener full("127.0.0.1", 0);
  // With its queue full the listener neither accepts nor refuses a new connect, which then runs
  // into the 300ms limit.
  full.fill_queue();
  const auto port = full.port();
  const auto result = check(TcpProbe{port}, "127.0.0.1", {"127.0.0.2"}, 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "connect to 127.0.0.1 port " + std::to_string(port) + " timed out");

  // Same two outcomes with the order swapped: now the refused target comes first, so its error is
  // the one reported.
  const auto reversed = check(TcpProbe{port}, "127.0.0.2", {"127.0.0.1"}, 300ms);
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().message(), refused("127.0.0.2", port));
}

}  // namespace
}  // namespace qel::app
