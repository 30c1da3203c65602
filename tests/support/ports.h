#pragma once

#include <cstdint>

namespace qel::test {

// A loopback TCP port that was free a moment ago (bound to port 0, then released).
// Prefer binding port 0 in the code under test; use this only where an address must be
// known before the listener starts.
std::uint16_t free_tcp_port();
// The same for UDP.
std::uint16_t free_udp_port();

// A loopback TCP port that refuses every connection for as long as this object lives: bound,
// never listening, and without SO_REUSEADDR, so no other socket can take it meanwhile (a port
// merely freed may be, by a test running beside).
class ClosedTcpPort {
 public:
  ClosedTcpPort();
  ~ClosedTcpPort();
  ClosedTcpPort(const ClosedTcpPort&) = delete;
  ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// True when a TCP socket can be bound to the IPv6 loopback ::1 (tests that need it skip
// otherwise).
bool has_ipv6_loopback();

}  // namespace qel::test
