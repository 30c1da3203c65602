/*
 * Writes lines to standard error, marking each with its syslog priority when that stream is the
 * systemd journal, which reads the mark as the line's level. Elsewhere the text goes out
 * unchanged, since the marks would only be noise.
 */
#include "log/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/stderr_writer.h"

namespace qel::log {
namespace {

// Indexed by LogLevel; debug and trace share <7>, the lowest syslog priority.
constexpr std::array<std::string_view, 5> kSyslogPriorities = {"<3>", "<4>", "<6>", "<7>", "<7>"};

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

// The variable holds "device:inode" of the journal's stream. Its presence proves little, as child
// processes inherit it even when their output is redirected, so both numbers must match the open
// `fd`.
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

void write_stderr_lines(LogLevel level, std::string_view text) {
  if (!stderr_is_journal()) {
    write_stderr(text);
    return;
  }
  const std::string_view priority = syslog_priority(level);
  std::string lines;
  lines.reserve(text.size() + priority.size() * (std::ranges::count(text, '\n') + 1));
  while (!text.empty()) {
    // Without a line feed, `find` gives npos and the minimum selects the whole rest: "a\nb" is
    // taken as "a\n", then "b". An empty line gets no priority.
    const auto end = std::min(text.find('\n'), text.size() - 1) + 1;  // with its line feed
    if (text[0] != '\n') lines += priority;
    lines += text.substr(0, end);
    text.remove_prefix(end);
  }
  write_stderr(lines);
}

}  // namespace qel::log
