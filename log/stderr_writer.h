// The process's writes to standard error, each kept whole and alone.
#pragma once

#include <string_view>

namespace qel::log {

// Writes `text` to standard error whole and alone: nothing that another writer of this process
// writes lands between its bytes, whatever its length and however many threads write at once.
// A pipe keeps a write together only up to PIPE_BUF (4 KiB), and a stream socket (the
// journal's), a terminal after a signal, or a short write none at all, so every writer of
// standard error in the process goes through here, one text at a time. Thread-safe, also while
// the process exits. A short write or a signal continues the text where it stopped before
// anything else is written, and a descriptor that someone made non-blocking is waited on until
// it takes more; a descriptor that fails (its reader gone) drops the rest.
void write_stderr(std::string_view text);

}  // namespace qel::log
