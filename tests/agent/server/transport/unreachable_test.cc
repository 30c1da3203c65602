#include "agent/server/transport/unreachable.h"

#include <gtest/gtest.h>

namespace qel::agent {
namespace {

constexpr auto kUnimplemented = StatusCode::Unimplemented;
constexpr auto kUnavailable = StatusCode::Unavailable;
constexpr auto kUnauthenticated = StatusCode::Unauthenticated;
constexpr auto kDeadlineExceeded = StatusCode::DeadlineExceeded;

TEST(IsUnreachable, Rules) {
  const std::string mapped = "grpc-status header missing, mapped from HTTP status code ";
  const struct {
    StatusCode code;
    std::string message;
    bool unreachable;
  } cases[] = {
      {kUnimplemented, mapped + "404", false},
      {kUnavailable, mapped + "502", true},
      {kUnavailable, mapped + "503", true},
      {kUnavailable, mapped + "504", true},
      {kUnavailable, mapped + "429", true},
      {kUnavailable, mapped + " +503 ", true},
      {kUnavailable, mapped + "500", false},
      // Not a number: falls through to the other rules.
      {kDeadlineExceeded, mapped + "503x", true},
      {kUnavailable, mapped + "503x", false},
      {kUnavailable, mapped + "70000", false},
      {kUnavailable, mapped, false},
      {kDeadlineExceeded, "Deadline Exceeded", true},
      // A native server's own refusals: it answered.
      {kUnavailable, "server is draining", false},
      {kUnauthenticated, "who are you", false},
      {kUnavailable,
       "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Failed to "
       "connect to remote host: Connection refused",
       true},
      {kUnavailable, "DNS resolution failed for no-such-host.invalid:443: C-ares status is not "
                     "ARES_SUCCESS", true},
      // Connections that timed out: the server has not answered yet.
      {kUnavailable,
       "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:8080: "
       "connection attempt timed out before receiving SETTINGS frame",
       true},
      {kUnavailable,
       "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:8080: "
       "Connection timed out",
       true},
      {kUnavailable,
       "failed to connect to all addresses; last error: UNAVAILABLE: ipv4:127.0.0.1:8080: "
       "Socket closed",
       false},
      {kUnavailable,
       "failed to connect to all addresses; last error: UNAVAILABLE: ipv4:127.0.0.1:8080: "
       "Connection reset by peer",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(is_unreachable(CallStatus{c.code, c.message, {}}), c.unreachable);
  }
}

}  // namespace
}  // namespace qel::agent
