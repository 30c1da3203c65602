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

NotifyReceiver::NotifyReceiver(Name name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name == Name::path) {
    address_ = (dir_ / "notify").string();
  } else {
    address_ = "@qel-test-notify-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::random_device{}());
  }
  if (address_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify address too long");
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  socklen_t length = offsetof(sockaddr_un, sun_path) + address_.size();
  if (name == Name::abstract) {
    addr.sun_path[0] = '\0';
  } else {
    length += 1;
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    throw std::runtime_error(std::string("bind the notify socket: ") + std::strerror(errno));
  }
}

NotifyReceiver::~NotifyReceiver() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NotifyReceiver::next(std::chrono::milliseconds timeout) {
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
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace qel::test
