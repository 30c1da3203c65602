/*
 * Turns a notify address into a Unix socket address and sends datagrams to it from an unconnected
 * socket. Opening only checks the address's form, so a missing or refusing receiver shows up as an
 * error from the send. The address is kept as text and parsed again for each message.
 */
#include "agent/service/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace qel::agent::service {
namespace {

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

Result<UnixAddress> unix_address(std::string_view address) {
  UnixAddress out;
  out.addr.sun_family = AF_UNIX;
  const bool abstract = address.starts_with('@');
  if (!abstract && !address.starts_with('/')) {
    return fail(fmt::format("unsupported notify socket address {:?}: neither an absolute path "
                            "nor an abstract name",
                            std::string(address)));
  }
  // A path needs room for its terminating NUL; an abstract name has none, and its leading
  // NUL takes the place of the "@".
  const std::size_t room = sizeof out.addr.sun_path - (abstract ? 0 : 1);
  // On Linux sun_path holds 108 bytes: a path may have up to 107, an abstract name 108 with its
  // "@". An empty address has already failed the prefix check above.
  if (address.size() > room || (abstract && address.size() == 1)) {
    return fail(fmt::format("invalid notify socket address {:?}", std::string(address)));
  }
  // Copies no terminator: a path's NUL comes from the zeroed addr.
  std::memcpy(out.addr.sun_path, address.data(), address.size());
  if (abstract) out.addr.sun_path[0] = '\0';
  // The kernel counts every byte of an abstract name, so a trailing NUL would name another socket.
  // With sun_path at offset 2, "@ab" gives 5 and "/ab" gives 6.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                      (abstract ? 0 : 1));
  return out;
}

}  // namespace

Result<NotifySocket> NotifySocket::open(std::string_view address) {
  if (auto parsed = unix_address(address); !parsed) return std::unexpected(parsed.error());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("open a notify socket: {}", std::strerror(errno)));
  return NotifySocket(rt::Fd(fd), std::string(address));
}

NotifySocket::NotifySocket(rt::Fd fd, std::string address)
    : fd_(std::move(fd)), address_(std::move(address)) {}

Result<NotifySocket::Sent> NotifySocket::send(std::string_view message) const {
  // Checked by open: cannot fail here.
  const UnixAddress to = *unix_address(address_);
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), message.data(), message.size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&to.addr), to.length);
    if (n >= 0) return Sent::Delivered;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::QueueFull;
    // An interrupted call sent nothing, so the retry cannot duplicate the message.
    if (errno != EINTR) break;
  }
  return fail(fmt::format("send to the notify socket {}: {}", address_, std::strerror(errno)));
}

}  // namespace qel::agent::service
