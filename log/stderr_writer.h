// The process's writes to standard error, each kept whole and alone.
#pragma once

#include <string_view>

namespace qel::log {

// Writes texts to standard error so that each goes out whole and alone: nothing that another
// writer of this process writes lands between its bytes, whatever its length and however many
// threads write at once. A pipe keeps a write together only up to PIPE_BUF (4 KiB), and a
// stream socket (the journal's), a terminal after a signal, or a short write none at all, so
// every writer of standard error in the process goes through here.
class StderrWriter {
 public:
  // Every text waits for the others: right for whatever standard error is.
  StderrWriter() = default;

  // For standard error as it is now. Where the kernel takes a write of up to PIPE_BUF bytes
  // whole or not at all (a pipe or FIFO; a Unix stream socket, such as the journal's, whose
  // send buffer holds two such writes), texts that short go out side by side, and only longer
  // ones wait for the others and hold them off. Standard error must not be replaced by another
  // kind of file afterwards (the agent never replaces it).
  static StderrWriter for_current_stderr();

  // Thread-safe, also while the process exits. A short write or a signal continues the text
  // where it stopped before anything else is written, and a descriptor that someone made
  // non-blocking is waited on until it takes more; a descriptor that fails (its reader gone)
  // drops the rest.
  void write(std::string_view text) const;

  bool short_texts_side_by_side() const { return short_writes_whole_; }

 private:
  explicit StderrWriter(bool short_writes_whole) : short_writes_whole_(short_writes_whole) {}

  bool short_writes_whole_ = false;
};

// StderrWriter().write(text): for the few texts written outside the console layer.
void write_stderr(std::string_view text);

}  // namespace qel::log
