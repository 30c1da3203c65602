#pragma once

#include <cstdint>

namespace qel::test {

// A loopback TCP port that was free a moment ago (bound to port 0, then released).
// Prefer binding port 0 in the code under test; use this only where an address must be
// known before the listener starts.
std::uint16_t free_tcp_port();
// The same for UDP.
std::uint16_t free_udp_port();

// True when a TCP socket can be bound to the IPv6 loopback ::1 (tests that need it skip
// otherwise).
bool has_ipv6_loopback();

}  // namespace qel::test
