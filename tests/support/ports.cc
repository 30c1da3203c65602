/*
 * Hands out loopback ports by binding a socket to port 0 and asking the kernel which one it chose.
 * The free-port functions close that socket at once, while ClosedTcpPort keeps it open to hold the
 * port.
 */
#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <tuple>
#include <utility>

namespace qel::test {
namespace {

// A socket of `type` bound to a loopback port the system picks: {descriptor, port}.
std::pair<int, std::uint16_t> bind_loopback(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Zeroed, so the port is 0 and the kernel picks one; getsockname() then overwrites `addr` with
  // the real port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return {fd, ntohs(addr.sin_port)};
}

std::uint16_t free_port(int type) {
  const auto [fd, port] = bind_loopback(type);
  ::close(fd);
  return port;
}

}  // namespace

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

ClosedTcpPort::ClosedTcpPort() { std::tie(fd_, port_) = bind_loopback(SOCK_STREAM); }

ClosedTcpPort::~ClosedTcpPort() { ::close(fd_); }

bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Port 0 again, so a port already in use cannot be mistaken for missing IPv6.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qel::test
