// The pseudo-terminal facility: a terminal pair of a given size, a program spawned on it, its
// output read and its input written through the controlling side, resized, killed and waited
// for. The calls block; the terminal sessions run them on their own threads.
//
//   auto pty = pty::Pty::open({.rows = 24, .cols = 80});
//   auto child = pty->spawn({});          // the default shell
//   pty->close_child_side();
//   auto reader = pty->clone_reader();    // read() until it returns 0
//   auto writer = pty->take_writer();
//   child->killer().kill();               // the shell and every process of its terminal
//   pty->interrupt_readers();             // a blocked read() returns 0 from now on
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rt/result.h"

namespace qel::agent::pty {

struct Size {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct Command {
  // Program and arguments; empty: the default shell (the user's login shell, else /bin/sh),
  // started as a login shell.
  std::vector<std::string> argv;
  // Working directory; nullopt: the user's home directory.
  std::optional<std::filesystem::path> cwd;
  // Set on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

struct ExitStatus {
  // The exit code; nullopt when a signal ended the program.
  std::optional<std::uint32_t> code;
  // The signal's description ("Killed"), else empty.
  std::string description;
};

namespace detail {
struct ChildState;
struct Wake;
}  // namespace detail

// Ends a spawned program. Thread-safe; copies share the child.
class Killer {
 public:
  explicit Killer(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
  // Kills (SIGKILL) the program's process group and every other process left in its terminal
  // session (background jobs live in groups of their own). Nothing once the program has been
  // reaped.
  Result<void> kill() const;

 private:
  std::shared_ptr<detail::ChildState> state_;
};

// A program running on a terminal. Move-only. The last of the child and its killers to go
// kills what is left of the terminal session and reaps the program, so its number (and the
// session's) cannot be reused while a killer may still signal it.
class Child {
 public:
  explicit Child(std::shared_ptr<detail::ChildState> state);
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  ~Child();

  // Blocks until the program ends; does not reap it (see above).
  Result<ExitStatus> wait();
  Killer killer() const { return Killer(state_); }
  int pid() const;

 private:
  std::shared_ptr<detail::ChildState> state_;
};

// A blocking reader of the terminal's output. Move-only; used by one thread.
class Reader {
 public:
  Reader(int fd, std::shared_ptr<detail::Wake> wake);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Blocks until output is there; returns at most buffer.size() bytes. 0: the end of the
  // output (every holder of the terminal's child side is gone) or the readers were interrupted.
  Result<std::size_t> read(std::span<std::byte> buffer);

 private:
  int fd_ = -1;
  std::shared_ptr<detail::Wake> wake_;
};

// The terminal's input. Move-only. A write waits while the terminal's input buffer is full,
// but no longer than the writer's limit: a program that stops reading its input (a running
// `sleep` under 20 KB of type-ahead) must not hold the writer's caller for good.
class Writer {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{5000};

  explicit Writer(int fd, std::chrono::milliseconds limit = kDefaultLimit);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  Result<void> write_all(std::span<const std::byte> bytes);
  // The writer holds no buffer of its own: a no-op kept for the facility's contract.
  Result<void> flush();

 private:
  int fd_ = -1;
  std::chrono::milliseconds limit_;
};

// A terminal pair: the controlling side and, until close_child_side, the child side.
class Pty {
 public:
  static Result<Pty> open(Size size);
  Pty(Pty&&) noexcept;
  Pty& operator=(Pty&&) noexcept;
  ~Pty();

  // Starts the command as the leader of a new session whose controlling terminal is the child
  // side. Errors name the program ("spawn /bin/sh: ...").
  Result<Child> spawn(const Command& command);
  // The controlling side keeps no copy of the child side, so the output ends when the spawned
  // processes are gone.
  void close_child_side();
  Result<Reader> clone_reader();
  // Only one writer per terminal.
  Result<Writer> take_writer(std::chrono::milliseconds limit = Writer::kDefaultLimit);
  Result<void> resize(Size size);
  // Every read of every reader of this terminal returns 0 from now on, blocked ones at once.
  void interrupt_readers();

 private:
  Pty(int master, int slave, std::shared_ptr<detail::Wake> wake);

  int master_ = -1;
  int slave_ = -1;
  bool writer_taken_ = false;
  std::shared_ptr<detail::Wake> wake_;
};

// The processes still running (zombies excluded) in the terminal session whose leader had
// process id `leader`.
std::vector<int> session_processes(int leader);

// Names a thread as the system shows it; the caller keeps the name within what the system
// allows (15 bytes on Linux). Failures are ignored.
void set_thread_name(std::thread& thread, const std::string& name);

}  // namespace qel::agent::pty
