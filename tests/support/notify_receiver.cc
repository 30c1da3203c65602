/*
 * Binds a Unix datagram socket under a path or an abstract name, then either reads it one datagram
 * at a time or stuffs its queue. The constructor and fill() both turn the textual address into a
 * socket address through the same helper, so senders reach exactly the name that was bound.
 */
#include "tests/support/notify_receiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <stdexcept>

namespace qel::test {

namespace {

// The socket address of a NOTIFY_SOCKET value ("/..." or "@..."), and its length.
socklen_t notify_address(const std::string& address, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // An equal size is refused too, which leaves room for the terminating NUL of a path.
  if (address.size() >= sizeof addr.sun_path) throw std::runtime_error("notify address too long");
  std::memcpy(addr.sun_path, address.data(), address.size());
  // The length is part of an abstract name, so no NUL is counted there: "@ab" gives the offset
  // plus 3, while the path "/ab" gives the offset plus 4.
  socklen_t length = offsetof(sockaddr_un, sun_path) + address.size();
  if (address.starts_with('@')) {
    addr.sun_path[0] = '\0';
  } else {
    length += 1;
  }
  return length;
}

}  // namespace

NotifyReceiver::NotifyReceiver(Name name) {
  if (name == Name::path) {
    address_ = (dir_ / "notify").string();
  } else {
    address_ = "@qel-test-notify-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::random_device{}());
  }
  sockaddr_un addr;
  const socklen_t length = notify_address(address_, addr);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    throw std::runtime_error(std::string("bind the notify socket: ") + std::strerror(errno));
  }
}

NotifyReceiver::~NotifyReceiver() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NotifyReceiver::next(std::chrono::milliseconds timeout) {
  // A fixed deadline, so that polls restarted after a signal do not lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return {};
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR) return {};
  }
  char buffer[4096];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  // An empty datagram or a failed read also gives an empty string, just like a timeout.
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void NotifyReceiver::fill() {
  sockaddr_un addr;
  const socklen_t length = notify_address(address_, addr);
  // A sender's own buffer may run out before the queue does (the kernel counts a queued
  // datagram against its sender): senders follow one another until a new one's first datagram
  // is refused. The queued datagrams stay after their sender is closed.
  for (int senders = 0; senders < 10000; ++senders) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      throw std::runtime_error(std::string("fill the notify socket: ") + std::strerror(errno));
    }
    // Counts what this sender got through. A refusal after some successes may only mean its own
    // buffer is spent; a refusal with none means the receiver's queue is full.
    int sent = 0;
    for (;;) {
      if (::sendto(fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr), length) ==
          1) {
        ++sent;
        continue;
      }
      if (errno == EINTR) continue;
      break;
    }
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err != EAGAIN && err != EWOULDBLOCK) {
      throw std::runtime_error(std::string("fill the notify socket: ") + std::strerror(err));
    }
    if (sent == 0) return;
  }
  throw std::runtime_error("fill the notify socket: it never filled up");
}

}  // namespace qel::test
