// Standard error as systemd's journal stream: telling it apart, and the syslog priority that
// begins each line written to it.
#pragma once

#include <optional>
#include <string_view>

#include "log/options.h"

namespace qel::log {

// Whether `fd` is the journal, as systemd tells a service whose standard error it connects to
// the journal: `journal_stream` (the JOURNAL_STREAM variable) holds the stream's device and
// inode numbers in decimal, "device:inode", and they are those of `fd`.
bool is_journal_stream(std::optional<std::string_view> journal_stream, int fd);

// is_journal_stream of standard error and the environment's JOURNAL_STREAM, looked at anew on
// each call.
bool stderr_is_journal();

// The syslog priority that begins a line written to the journal, which files the line at that
// priority (without it, every line is filed as info): "<3>" error, "<4>" warn, "<6>" info,
// "<7>" debug and trace.
std::string_view syslog_priority(LogLevel level);

// For the lines the process writes outside the log facility (before it is set up, or about it
// failing): writes `text` to standard error in one go (write_stderr). When standard error is
// the journal, each line that is not empty begins with the syslog_priority of `level`; an empty
// line stays empty, since it says nothing to file at any priority. Elsewhere the text goes out
// unchanged.
void write_stderr_lines(LogLevel level, std::string_view text);

}  // namespace qel::log
