/*
 * Gives tests a listening IPv4 TCP socket that they drive by hand. The constructor binds and
 * listens, so clients can connect while no accept is pending; the kernel holds them until
 * close_next or answer_next takes the next one, in blocking calls on the test's own thread.
 * fill_queue instead uses up the queue with client sockets that stay open until the destructor
 * closes them.
 */
#include "tests/support/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace qel::test {

TcpListener::TcpListener(const char* address, int backlog)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), backlog_(backlog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("test TCP listener: cannot listen");
  }
  // The port was bound as 0, and getsockname has since overwritten addr with the port the system
  // picked.
  port_ = ntohs(addr.sin_port);
}

TcpListener::~TcpListener() {
  for (int fd : queued_) ::close(fd);
  ::close(fd_);
}

void TcpListener::fill_queue() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // One connection more than the backlog, since Linux queues up to backlog + 1: backlog 0 makes
  // one, the default 16 makes 17.
  for (int i = 0; i <= backlog_; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("test TCP listener: cannot fill the queue");
    }
    queued_.push_back(fd);
  }
}

void TcpListener::close_next() {
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

void TcpListener::answer_next(const std::vector<std::string>& pieces) {
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Read to the end of the request, so that the close is an orderly end of the stream (with
  // unread data it would be a reset).
  std::string request;
  char chunk[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // No pause before the first piece; three pieces take about 40 ms, which gives the client time
    // to read them separately.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
  }
  ::close(fd);
}

}  // namespace qel::test
