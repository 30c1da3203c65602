#include "log/stderr_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <type_traits>

namespace qel::log {
namespace {

// Never destroyed in effect (nothing to destroy): threads that a forced exit left running may
// still log while exit runs the static destructors.
std::mutex g_stderr_mutex;
static_assert(std::is_trivially_destructible_v<std::mutex>);

// All of `text` to `fd`: a short write or a signal continues where it stopped, and a
// descriptor that someone made non-blocking is waited on until it takes more. Gives up, losing
// the rest, only when the descriptor fails.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) return;
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace

void write_stderr(std::string_view text) {
  std::lock_guard lock(g_stderr_mutex);
  write_all(STDERR_FILENO, text);
}

}  // namespace qel::log
