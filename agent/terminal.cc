/*
 * Runs shells on pseudo-terminals, one TerminalSession per session id, and answers with frames on
 * the outbound queue. Each session has three workers: a reader thread that sends output, a waiter
 * thread that waits for the shell to end, and a forwarder coroutine that receives the waiter's
 * report through a oneshot channel and sends it as the exit frame. The workers do not touch the
 * TerminalMap, so a shell that exits by itself leaves its entry there. The entry goes when its id
 * is closed or opened again, when writing input to it fails, or when all terminals are closed.
 */
#include "agent/terminal.h"

#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "proto/agent.pb.h"

namespace qel::agent {

namespace detail {

// Closing a session shuts this before anything else, so that an exit the close itself causes
// is never reported.
struct ExitGate {
  // Held while `closed` is read or set, and by the forwarder also across its first send.
  std::mutex mu;
  bool closed = false;
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "qel_agent::terminal";
constexpr std::size_t kReadChunk = 4096;
// Linux takes a thread name of at most 15 bytes plus the terminator.
constexpr std::size_t kThreadNameMax = 15;

std::string thread_name(std::string_view prefix, std::string_view session_id) {
  std::string name(prefix);
  name += session_id;
  // For the id abcdef12 the names become pty-reader-abcd and pty-wait-abcdef, so only the start of
  // an id shows in them.
  if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
  return name;
}

v1::ClientFrame opened_frame(std::string_view session_id) {
  v1::ClientFrame f;
  auto* m = f.mutable_term_opened();
  m->set_session_id(std::string(session_id));
  m->set_ok(true);
  return f;
}

v1::ClientFrame output_frame(std::string_view session_id, std::span<const std::byte> data) {
  v1::ClientFrame f;
  auto* m = f.mutable_term_output();
  m->set_session_id(std::string(session_id));
  m->set_data(reinterpret_cast<const char*>(data.data()), data.size());
  return f;
}

v1::ClientFrame exit_frame(std::string_view session_id, const TerminalExit& exit) {
  v1::ClientFrame f;
  auto* m = f.mutable_term_exit();
  m->set_session_id(std::string(session_id));
  m->set_code(exit.code);
  m->set_message(exit.message);
  return f;
}

// TermOpened and TermError are tried once: dropped when the queue is full or closed.
void queue_error(const OutboundSender& out, std::string_view session_id, std::string message) {
  v1::ClientFrame f;
  auto* m = f.mutable_term_error();
  m->set_session_id(std::string(session_id));
  m->set_message(std::move(message));
  (void)out.try_send(std::move(f));
}

// Takes the session out of the map and closes it; nothing when the id is unknown.
void remove_and_close(TerminalMap& terminals, std::string_view session_id) {
  auto it = terminals.sessions.find(session_id);
  if (it == terminals.sessions.end()) return;
  // Moved out and erased first: the close joins threads and may take a while, and by then the map
  // no longer names the session.
  TerminalSession session = std::move(it->second);
  terminals.sessions.erase(it);
  std::move(session).close();
}

Result<std::thread> start_thread(std::string name, std::move_only_function<void()> body) {
  try {
    std::thread thread(std::move(body));
    pty::set_thread_name(thread, name);
    return thread;
  } catch (const std::system_error& e) {
    return fail("start thread " + name + ": " + e.what());
  }
}

Result<TerminalSession> start_session(TerminalMap& terminals, const OutboundSender& out,
                                      std::string_view session_id, std::uint32_t cols,
                                      std::uint32_t rows) {
  auto pty = pty::Pty::open(terminal_size(cols, rows));
  if (!pty) return std::unexpected(pty.error());

  pty::Command command;
  command.argv = terminals.shell;
  command.cwd = terminal_working_dir(terminals.env);
  command.env = {{"TERM", "xterm-256color"}};
  auto child = pty->spawn(command);
  if (!child) return std::unexpected(child.error());
  // While this process holds the child's side open the terminal does not hang up, and the reader
  // would see no end of output after the shell exits.
  pty->close_child_side();

  auto reader = pty->clone_reader();
  if (!reader) return std::unexpected(reader.error());
  auto writer = pty->take_writer();
  if (!writer) return std::unexpected(writer.error());
  // Taken now, since the child itself moves to the waiter thread below; the session can then still
  // kill the shell while that thread blocks in wait.
  pty::Killer killer = child->killer();

  const std::string id(session_id);
  auto reader_thread = start_thread(
      thread_name("pty-reader-", id),
      [r = std::move(*reader), id, out]() mutable { pump_pty_output(std::move(r), id, out); });
  if (!reader_thread) return std::unexpected(reader_thread.error());

  auto [exit_tx, exit_rx] = rt::oneshot_channel<TerminalExit>();
  auto waiter_thread = start_thread(
      thread_name("pty-wait-", id),
      [c = std::move(*child), tx = std::move(exit_tx)]() mutable {
        wait_pty_child(std::move(c), std::move(tx));
      });
  // A std::thread destroyed while joinable ends the process, so the reader that already runs
  // cannot simply be dropped on this path.
  if (!waiter_thread) {
    // The reader ends by itself once the child (released here) has been killed.
    reader_thread->detach();
    return std::unexpected(waiter_thread.error());
  }

  auto gate = std::make_shared<detail::ExitGate>();
  auto forwarder =
      rt::spawn(terminals.executor, forward_terminal_exit(id, out, std::move(exit_rx), gate));
  return TerminalSession(std::move(*pty), std::move(*writer), std::move(killer),
                         std::move(*reader_thread), std::move(*waiter_thread),
                         std::move(forwarder), std::move(gate));
}

}  // namespace

// ---- TerminalSession ----

TerminalSession::TerminalSession(pty::Pty pty, pty::Writer writer, pty::Killer killer,
                                 std::thread reader, std::thread waiter,
                                 rt::TaskHandle<void> forwarder,
                                 std::shared_ptr<detail::ExitGate> gate)
    : pty_(std::move(pty)),
      writer_(std::move(writer)),
      killer_(std::move(killer)),
      reader_(std::move(reader)),
      waiter_(std::move(waiter)),
      forwarder_(std::move(forwarder)),
      gate_(std::move(gate)) {}

// A moved-from optional stays engaged: take the members so the source closes nothing.
TerminalSession::TerminalSession(TerminalSession&& other) noexcept
    : pty_(std::exchange(other.pty_, std::nullopt)),
      writer_(std::exchange(other.writer_, std::nullopt)),
      killer_(std::exchange(other.killer_, std::nullopt)),
      reader_(std::move(other.reader_)),
      waiter_(std::move(other.waiter_)),
      forwarder_(std::move(other.forwarder_)),
      gate_(std::move(other.gate_)) {}

TerminalSession& TerminalSession::operator=(TerminalSession&& other) noexcept {
  if (this != &other) {
    // The old terminal is closed first: assigning over a joinable std::thread would end the
    // process.
    close_now();
    pty_ = std::exchange(other.pty_, std::nullopt);
    writer_ = std::exchange(other.writer_, std::nullopt);
    killer_ = std::exchange(other.killer_, std::nullopt);
    reader_ = std::move(other.reader_);
    waiter_ = std::move(other.waiter_);
    forwarder_ = std::move(other.forwarder_);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

TerminalSession::~TerminalSession() { close_now(); }

void TerminalSession::close() && { close_now(); }

// The kill and the interrupt come before the joins, because they are what lets the waiter and the
// reader return; with the joins first, this call would wait until the shell ended by itself. An
// empty pty_ marks a closed session, so the destructor after an explicit close does nothing.
void TerminalSession::close_now() {
  if (!pty_) return;  // moved from, or closed already
  if (gate_) {
    std::lock_guard lock(gate_->mu);
    gate_->closed = true;
  }
  if (killer_) (void)killer_->kill();
  // Kill reaches only the terminal's own session: a process that left it may still hold the
  // terminal open, and the reader must not wait for it.
  pty_->interrupt_readers();
  if (reader_.joinable()) reader_.join();
  if (waiter_.joinable()) waiter_.join();
  forwarder_.reset();
  writer_.reset();
  killer_.reset();  // the last owner of the child: reaps the shell
  pty_.reset();
}

// Call only on an open session, as with resize and kill: a close or a move empties the optionals
// they dereference.
Result<void> TerminalSession::write(std::span<const std::byte> bytes) {
  if (auto r = writer_->write_all(bytes); !r) return r;
  return writer_->flush();
}

Result<void> TerminalSession::resize(pty::Size size) { return pty_->resize(size); }

Result<void> TerminalSession::kill() { return killer_->kill(); }

// ---- Rules ----

std::uint16_t terminal_dimension(std::uint32_t value, std::uint16_t fallback) {
  return value < 65536 ? static_cast<std::uint16_t>(value) : fallback;
}

// Each side falls back on its own: cols 70000 with rows 50 gives 80 columns and 50 rows. A 0 fits
// the type and is passed on as 0.
pty::Size terminal_size(std::uint32_t cols, std::uint32_t rows) {
  return {.rows = terminal_dimension(rows, 24), .cols = terminal_dimension(cols, 80)};
}

std::optional<std::filesystem::path> terminal_working_dir(const rt::EnvLookup& env) {
  if (auto profile = env("USERPROFILE")) return std::filesystem::path(*profile);
  auto drive = env("HOMEDRIVE");
  auto path = env("HOMEPATH");
  // Joined as plain text, not as path parts, so C: and \Users\x give C:\Users\x; both variables
  // must be set.
  if (drive && path) return std::filesystem::path(*drive + *path);
  return std::nullopt;
}

TerminalExit exit_report(const Result<pty::ExitStatus>& status) {
  // A code of -1 with no text stands for an exit whose status could not be read.
  if (!status) return {-1, ""};
  TerminalExit out;
  // A code above 0x7fffffff does not fit the signed field, so `out` keeps its default code and
  // only the description tells of the exit.
  if (status->code && *status->code <= 0x7fffffffu) out.code = static_cast<std::int32_t>(*status->code);
  out.message = status->description;
  return out;
}

// ---- Frame operations ----

void open_terminal(TerminalMap& terminals, const OutboundSender& out, std::string_view session_id,
                   std::uint32_t cols, std::uint32_t rows) {
  // A session still held under this id is closed first, so the emplace below finds the key free.
  remove_and_close(terminals, session_id);
  auto session = start_session(terminals, out, session_id, cols, rows);
  if (!session) {
    queue_error(out, session_id, session.error().message());
    return;
  }
  (void)out.try_send(opened_frame(session_id));
  terminals.sessions.emplace(std::string(session_id), std::move(*session));
}

void write_terminal_input(TerminalMap& terminals, const OutboundSender& out,
                          std::string_view session_id, std::span<const std::byte> data) {
  auto it = terminals.sessions.find(session_id);
  if (it == terminals.sessions.end()) return;
  if (it->second.write(data)) return;
  // The error is queued before the close, which itself reports no exit.
  queue_error(out, session_id, "PTY write failed");
  remove_and_close(terminals, session_id);
}

// For close, resize and signal an id that is not in the map is ignored, which covers a request
// arriving after the session has gone. An unknown op is answered with an error whether or not the
// id exists.
void handle_term_ctrl(TerminalMap& terminals, const OutboundSender& out,
                      std::string_view session_id, std::string_view op, std::uint32_t cols,
                      std::uint32_t rows, std::string_view signal) {
  if (op == "close") {
    remove_and_close(terminals, session_id);
    return;
  }
  if (op == "resize" || op == "signal") {
    auto it = terminals.sessions.find(session_id);
    if (it == terminals.sessions.end()) return;
    TerminalSession& session = it->second;
    if (op == "resize") {
      if (auto r = session.resize(terminal_size(cols, rows)); !r)
        QEL_WARN(kTarget, "PTY resize failed", {"session_id", session_id}, {"error", r.error()});
    } else if (signal == "SIGINT") {
      // Byte 0x03 is Ctrl-C: with the terminal's usual settings it interrupts the foreground
      // program and leaves an interactive shell running. Any other signal name goes to kill.
      const std::byte interrupt{0x03};
      (void)session.write(std::span(&interrupt, 1));
    } else {
      (void)session.kill();
    }
    return;
  }
  QEL_WARN(kTarget, "unknown TermCtrl op", {"session_id", session_id}, {"op", op});
  queue_error(out, session_id, "unknown ctrl op: " + std::string(op));
}

void close_all_terminals(TerminalMap& terminals) {
  auto sessions = std::exchange(terminals.sessions, {});
  for (auto& [id, session] : sessions) std::move(session).close();
}

// ---- Threads and the forwarder ----

void pump_pty_output(pty::Reader reader, std::string session_id, OutboundSender out) {
  std::vector<std::byte> buffer(kReadChunk);
  for (;;) {
    auto n = reader.read(buffer);
    // A read error and the end of output are treated alike: the exit report comes from the waiter
    // thread, not from here.
    if (!n || *n == 0) return;
    // Blocks this thread while the queue is full, which holds the shell's output back instead of
    // dropping it; a send that fails ends the pump.
    if (!out.blocking_send(output_frame(session_id, std::span(buffer).first(*n)))) return;
  }
}

void wait_pty_child(pty::Child child, rt::OneshotSender<TerminalExit> exit) {
  (void)exit.send(exit_report(child.wait()));
}

boost::asio::awaitable<void> forward_terminal_exit(std::string session_id, OutboundSender out,
                                                   rt::OneshotReceiver<TerminalExit> exit,
                                                   std::shared_ptr<detail::ExitGate> gate) {
  auto report = co_await exit.recv();
  // A sender dropped without a report gives the same -1 as a failed wait.
  v1::ClientFrame frame = exit_frame(session_id, report.value_or(TerminalExit{-1, ""}));
  {
    // The check and the first send share one hold of the lock, so a close either comes first and
    // silences the report or waits until the attempt is over. The lock ends with this block,
    // because close_now takes it too and must not wait on a suspended coroutine.
    std::lock_guard lock(gate->mu);
    if (gate->closed) co_return;
    if (out.try_send(frame) != rt::TrySend::Full) co_return;
  }
  // Full: wait for room. Closing the session aborts this wait.
  co_await out.send(std::move(frame));
}

}  // namespace qel::agent
