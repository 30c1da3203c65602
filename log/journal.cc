#include "log/journal.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>

namespace qel::log {
namespace {

constexpr std::array<std::string_view, 5> kSyslogPriorities = {"<3>", "<4>", "<6>", "<7>", "<7>"};

// Held by every writer of standard error for the whole of its text. A pipe keeps a write
// together only up to PIPE_BUF (4 KiB), and a stream socket (the journal's), a short write or
// a signal none at all: without it another thread's line may land inside a long one. Never
// destroyed (constant-initialised, nothing to run at exit): threads that a forced exit left
// running may still log while the process exits.
std::mutex g_stderr_mutex;
static_assert(std::is_trivially_destructible_v<std::mutex>);

// All of `text` to `fd`: a short write or a signal continues where it stopped, and a
// descriptor that someone made non-blocking is waited on until it takes more. Gives up, losing
// the rest, only when the descriptor fails (its reader gone, the descriptor closed).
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

// A whole decimal number, nothing before or after it.
std::optional<std::uintmax_t> journal_number(std::string_view text) {
  std::uintmax_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view syslog_priority(LogLevel level) {
  return kSyslogPriorities[static_cast<int>(level)];
}

bool is_journal_stream(std::optional<std::string_view> journal_stream, int fd) {
  if (!journal_stream) return false;
  const auto colon = journal_stream->find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = journal_number(journal_stream->substr(0, colon));
  const auto inode = journal_number(journal_stream->substr(colon + 1));
  struct stat st {};
  if (!device || !inode || ::fstat(fd, &st) != 0) return false;
  return st.st_dev == *device && st.st_ino == *inode;
}

bool stderr_is_journal() {
  const char* journal_stream = std::getenv("JOURNAL_STREAM");
  return is_journal_stream(
      journal_stream ? std::optional<std::string_view>(journal_stream) : std::nullopt,
      STDERR_FILENO);
}

void write_stderr(std::string_view text) {
  std::lock_guard lock(g_stderr_mutex);
  write_all(STDERR_FILENO, text);
}

void write_stderr_lines(LogLevel level, std::string_view text) {
  if (!stderr_is_journal()) {
    write_stderr(text);
    return;
  }
  const std::string_view priority = syslog_priority(level);
  std::string lines;
  lines.reserve(text.size() + priority.size() * (std::ranges::count(text, '\n') + 1));
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size() - 1) + 1;  // with its line feed
    if (text[0] != '\n') lines += priority;
    lines += text.substr(0, end);
    text.remove_prefix(end);
  }
  write_stderr(lines);
}

}  // namespace qel::log
