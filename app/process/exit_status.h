// How a child process ended: with an exit code, or killed by a signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::app {

class ExitStatus {
 public:
  static ExitStatus exited(std::int32_t code) { return ExitStatus(code, 0); }
  static ExitStatus signaled(int signal) { return ExitStatus(0, signal); }

  bool success() const { return signal_ == 0 && code_ == 0; }
  // The exit code; none when a signal ended the process.
  std::optional<std::int32_t> code() const {
    return signal_ == 0 ? std::optional(code_) : std::nullopt;
  }
  // The signal that ended the process; none when it exited.
  std::optional<int> signal() const {
    return signal_ != 0 ? std::optional(signal_) : std::nullopt;
  }
  // One number for reports: the exit code, or 128 plus the signal (as shells report it).
  std::int32_t report_code() const { return signal_ != 0 ? 128 + signal_ : code_; }

  // "exit code: 3", or with bit 31 set "exit code: 0xc0000005" (lower-case hexadecimal);
  // "signal: 9".
  std::string text() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(std::int32_t code, int signal) : code_(code), signal_(signal) {}

  std::int32_t code_;
  int signal_;
};

}  // namespace qel::app
