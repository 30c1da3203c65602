#include "log/stderr_writer.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <type_traits>

namespace qel::log {
namespace {

// Held shared by a short text on a descriptor that keeps it whole, and exclusive by every
// other text. Writers first: a long line is not held off for ever by a stream of short ones.
// A plain object with a static initializer, never destroyed: threads that a forced exit left
// running may still log while exit runs the static destructors.
pthread_rwlock_t g_stderr_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
static_assert(std::is_trivially_destructible_v<pthread_rwlock_t>);

// Linux sends a write to a Unix stream socket in pieces of at most half the send buffer less
// 64 bytes, each whole or not at all.
constexpr int kSocketBufferForWholeShortWrites = 2 * (PIPE_BUF + 64);

bool short_writes_whole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode)) return true;  // POSIX: up to PIPE_BUF bytes, whole or not at all
  if (!S_ISSOCK(st.st_mode)) return false;
  const auto option = [fd](int name) {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &size) == 0 ? value : -1;
  };
  return option(SO_DOMAIN) == AF_UNIX && option(SO_TYPE) == SOCK_STREAM &&
         option(SO_SNDBUF) >= kSocketBufferForWholeShortWrites;
}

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

StderrWriter StderrWriter::for_current_stderr() {
  return StderrWriter(short_writes_whole(STDERR_FILENO));
}

void StderrWriter::write(std::string_view text) const {
  const bool side_by_side = short_writes_whole_ && text.size() <= PIPE_BUF;
  // A shared hold refused (too many readers) is taken exclusively instead.
  if (!side_by_side || ::pthread_rwlock_rdlock(&g_stderr_lock) != 0) {
    ::pthread_rwlock_wrlock(&g_stderr_lock);
  }
  write_all(STDERR_FILENO, text);
  ::pthread_rwlock_unlock(&g_stderr_lock);
}

void write_stderr(std::string_view text) { StderrWriter().write(text); }

}  // namespace qel::log
