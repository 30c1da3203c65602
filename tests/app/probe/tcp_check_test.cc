/*
 * Tries a single TCP connect attempt against real local sockets, covering its three outcomes:
 * accepted, refused and unanswered. The fixture blocks on the attempt and hands back its result,
 * and the failure texts are compared in full because they name the host and the port.
 */
#include "app/probe/tcp_check.h"

#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "tests/support/ports.h"
#include "tests/support/tcp_listener.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

class TcpProbe : public ::testing::Test {
 protected:
  Result<> attempt(std::string host, std::uint16_t port, std::chrono::milliseconds timeout = 20s) {
    return runtime.block_on(tcp_probe_attempt(std::move(host), port, timeout));
  }
  rt::Runtime runtime{2};
};

TEST_F(TcpProbe, OpenPortPassesByAddressAndByName) {
  test::TcpListener listener;
  const auto port = listener.port();
  // The name needs a lookup before the connect; both forms must reach the same listener.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto result = attempt(host, port);
    EXPECT_TRUE(result) << result.error().message();
  }
}

TEST_F(TcpProbe, ClosedPortIsRefused) {
  const test::ClosedTcpPort closed;
  const auto port = closed.port();
  const auto result = attempt("127.0.0.1", port);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "connect to 127.0.0.1 port " + std::to_string(port) + " failed: Connection refused");
}

TEST_F(TcpProbe, UnansweredConnectTimesOut) {
  test::TcpListener listener("127.0.0.1", 0);
  // Leaves no room for another connection, so the attempt gets no answer and its own 300ms limit
  // has to end it.
  listener.fill_queue();
  const auto port = listener.port();
  const auto result = attempt("127.0.0.1", port, 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connect to 127.0.0.1 port " + std::to_string(port) + " timed out");
}

}  // namespace
}  // namespace qel::app
