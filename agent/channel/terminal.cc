#include "agent/channel/terminal.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "log/log.h"
#include "proto/agent.pb.h"
#include "rt/blocking.h"
#include "rt/task.h"

namespace qel::agent {

namespace detail {

// The closes of one map still running on the blocking pool.
struct Closings {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;

  void add() {
    std::lock_guard lock(mu);
    ++running;
  }
  void done() {
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mu);
    idle.wait(lock, [this] { return running == 0; });
  }
};

std::shared_ptr<Closings> new_closings() { return std::make_shared<Closings>(); }

// One session, shared by its map entry, its close and its input writes on the blocking pool.
struct SessionCore {
  struct Input {
    std::vector<std::byte> bytes;
    bool report_failure = true;
  };

  std::string id;
  OutboundSender out;
  std::shared_ptr<Closings> closings;
  // Requested when the close starts: the reader and the forwarder queue nothing from then on.
  std::stop_source closing_signal;
  // Used by the one input drain running at a time, outside the lock.
  pty::Writer writer;

  std::mutex mu;  // guards everything below
  bool closing = false;
  std::optional<pty::Pty> pty;
  std::optional<pty::Killer> killer;
  std::thread reader;
  std::thread waiter;
  rt::AbortOnDrop<void> forwarder;
  std::deque<Input> input;
  bool draining = false;  // an input drain runs on the blocking pool

  SessionCore(std::string id, OutboundSender out, std::shared_ptr<Closings> closings,
              pty::Writer writer)
      : id(std::move(id)), out(std::move(out)), closings(std::move(closings)),
        writer(std::move(writer)) {}
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "qel_agent::terminal";
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kThreadNameMax = 15;

std::string thread_name(std::string_view prefix, std::string_view session_id) {
  std::string name(prefix);
  name += session_id;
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

// Marks the session closing; false when it was already. Called with the session's lock held.
bool mark_closing_locked(detail::SessionCore& core) {
  if (core.closing) return false;
  core.closing = true;
  core.input.clear();
  core.forwarder.reset();  // aborts it; the closing signal already keeps it from queuing
  return true;
}

// The waiting part of a close, on the blocking pool.
void finish_close(detail::SessionCore& core) {
  std::optional<pty::Pty> pty;
  std::optional<pty::Killer> killer;
  std::thread reader;
  std::thread waiter;
  {
    std::lock_guard lock(core.mu);
    pty = std::exchange(core.pty, std::nullopt);
    killer = std::exchange(core.killer, std::nullopt);
    reader = std::move(core.reader);
    waiter = std::move(core.waiter);
  }
  if (killer) (void)killer->kill();
  // Kill reaches only the terminal's own session: a process that left it may still hold the
  // terminal open, and the reader must not wait for it.
  if (pty) pty->interrupt_readers();
  if (reader.joinable()) reader.join();
  if (waiter.joinable()) waiter.join();
  killer.reset();  // the last owner of the child: reaps the shell
  pty.reset();
}

// After mark_closing_locked, outside the lock: silences the session at once, then hands the
// rest of the close to the blocking pool.
void start_close(std::shared_ptr<detail::SessionCore> core) {
  core->closing_signal.request_stop();
  core->closings->add();
  rt::spawn_blocking_detached([core = std::move(core)]() mutable {
    finish_close(*core);
    auto closings = core->closings;
    core.reset();
    closings->done();
  });
}

void begin_close(const std::shared_ptr<detail::SessionCore>& core) {
  {
    std::lock_guard lock(core->mu);
    if (!mark_closing_locked(*core)) return;
  }
  start_close(core);
}

// Writes the queued input in order, one drain per session at a time, on the blocking pool.
void drain_input(const std::shared_ptr<detail::SessionCore>& core) {
  for (;;) {
    detail::SessionCore::Input next;
    {
      std::lock_guard lock(core->mu);
      if (core->closing || core->input.empty()) {
        core->draining = false;
        return;
      }
      next = std::move(core->input.front());
      core->input.pop_front();
    }
    auto written = core->writer.write_all(next.bytes);
    if (written) written = core->writer.flush();
    if (written || !next.report_failure) continue;
    {
      std::lock_guard lock(core->mu);
      core->draining = false;
      // A session closed meanwhile (its close broke the write) reports nothing more.
      if (!mark_closing_locked(*core)) return;
      queue_error(core->out, core->id, "PTY write failed");
    }
    start_close(core);
    return;
  }
}

// The open session with this id, or the end; a session that a failed write closed leaves the
// map here.
auto find_open(TerminalMap& terminals, std::string_view session_id) {
  auto it = terminals.sessions.find(session_id);
  if (it == terminals.sessions.end() || !it->second.is_closed()) return it;
  terminals.sessions.erase(it);
  return terminals.sessions.end();
}

// Takes the session out of the map and closes it; nothing when the id is unknown.
void remove_and_close(TerminalMap& terminals, std::string_view session_id) {
  auto it = terminals.sessions.find(session_id);
  if (it == terminals.sessions.end()) return;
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
  pty->close_child_side();

  auto reader = pty->clone_reader();
  if (!reader) return std::unexpected(reader.error());
  auto writer = pty->take_writer(terminals.input_limit);
  if (!writer) return std::unexpected(writer.error());
  pty::Killer killer = child->killer();

  const std::string id(session_id);
  auto core =
      std::make_shared<detail::SessionCore>(id, out, terminals.closings, std::move(*writer));
  const std::stop_token closing = core->closing_signal.get_token();
  auto reader_thread = start_thread(
      thread_name("pty-reader-", id), [r = std::move(*reader), id, out, closing]() mutable {
        pump_pty_output(std::move(r), id, out, closing);
      });
  if (!reader_thread) return std::unexpected(reader_thread.error());

  auto [exit_tx, exit_rx] = rt::oneshot_channel<TerminalExit>();
  auto waiter_thread = start_thread(
      thread_name("pty-wait-", id),
      [c = std::move(*child), tx = std::move(exit_tx)]() mutable {
        wait_pty_child(std::move(c), std::move(tx));
      });
  if (!waiter_thread) {
    // The reader ends by itself once the child (released here) has been killed.
    reader_thread->detach();
    return std::unexpected(waiter_thread.error());
  }

  auto forwarder =
      rt::spawn(terminals.executor, forward_terminal_exit(id, out, std::move(exit_rx), closing));
  {
    std::lock_guard lock(core->mu);
    core->pty = std::move(*pty);
    core->killer = std::move(killer);
    core->reader = std::move(*reader_thread);
    core->waiter = std::move(*waiter_thread);
    core->forwarder.reset(std::move(forwarder));
  }
  return TerminalSession(std::move(core));
}

}  // namespace

// ---- TerminalSession ----

TerminalSession::TerminalSession(std::shared_ptr<detail::SessionCore> core)
    : core_(std::move(core)) {}

TerminalSession::TerminalSession(TerminalSession&&) noexcept = default;

TerminalSession& TerminalSession::operator=(TerminalSession&& other) noexcept {
  if (this != &other) {
    if (core_) begin_close(core_);
    core_ = std::move(other.core_);
  }
  return *this;
}

TerminalSession::~TerminalSession() {
  if (core_) begin_close(core_);
}

void TerminalSession::close() && {
  if (core_) begin_close(std::exchange(core_, nullptr));
}

bool TerminalSession::is_closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mu);
  return core_->closing;
}

void TerminalSession::write(std::span<const std::byte> bytes, bool report_failure) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->closing) return;
    core_->input.push_back({{bytes.begin(), bytes.end()}, report_failure});
    if (core_->draining) return;
    core_->draining = true;
  }
  rt::spawn_blocking_detached([core = core_] { drain_input(core); });
}

Result<void> TerminalSession::resize(pty::Size size) {
  std::lock_guard lock(core_->mu);
  if (core_->closing || !core_->pty) return {};
  return core_->pty->resize(size);
}

Result<void> TerminalSession::kill() {
  std::optional<pty::Killer> killer;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closing) return {};
    killer = core_->killer;
  }
  if (!killer) return {};
  return killer->kill();
}

// ---- Rules ----

std::uint16_t terminal_dimension(std::uint32_t value, std::uint16_t fallback) {
  return value < 65536 ? static_cast<std::uint16_t>(value) : fallback;
}

pty::Size terminal_size(std::uint32_t cols, std::uint32_t rows) {
  return {.rows = terminal_dimension(rows, 24), .cols = terminal_dimension(cols, 80)};
}

std::optional<std::filesystem::path> terminal_working_dir(const rt::EnvLookup& env) {
  if (auto profile = env("USERPROFILE")) return std::filesystem::path(*profile);
  auto drive = env("HOMEDRIVE");
  auto path = env("HOMEPATH");
  if (drive && path) return std::filesystem::path(*drive + *path);
  return std::nullopt;
}

TerminalExit exit_report(const Result<pty::ExitStatus>& status) {
  if (!status) return {-1, ""};
  TerminalExit out;
  if (status->code && *status->code <= 0x7fffffffu) out.code = static_cast<std::int32_t>(*status->code);
  out.message = status->description;
  return out;
}

// ---- Frame operations ----

void open_terminal(TerminalMap& terminals, const OutboundSender& out, std::string_view session_id,
                   std::uint32_t cols, std::uint32_t rows) {
  remove_and_close(terminals, session_id);
  auto session = start_session(terminals, out, session_id, cols, rows);
  if (!session) {
    queue_error(out, session_id, session.error().message());
    return;
  }
  (void)out.try_send(opened_frame(session_id));
  terminals.sessions.emplace(std::string(session_id), std::move(*session));
}

void write_terminal_input(TerminalMap& terminals, const OutboundSender& /*out*/,
                          std::string_view session_id, std::span<const std::byte> data) {
  auto it = find_open(terminals, session_id);
  if (it == terminals.sessions.end()) return;
  it->second.write(data);
}

void handle_term_ctrl(TerminalMap& terminals, const OutboundSender& out,
                      std::string_view session_id, std::string_view op, std::uint32_t cols,
                      std::uint32_t rows, std::string_view signal) {
  if (op == "close") {
    remove_and_close(terminals, session_id);
    return;
  }
  if (op == "resize" || op == "signal") {
    auto it = find_open(terminals, session_id);
    if (it == terminals.sessions.end()) return;
    TerminalSession& session = it->second;
    if (op == "resize") {
      if (auto r = session.resize(terminal_size(cols, rows)); !r)
        QEL_WARN(kTarget, "PTY resize failed", {"session_id", session_id}, {"error", r.error()});
    } else if (signal == "SIGINT") {
      const std::byte interrupt{0x03};
      session.write(std::span(&interrupt, 1), /*report_failure=*/false);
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
  terminals.closings->wait_idle();
}

// ---- Threads and the forwarder ----

void pump_pty_output(pty::Reader reader, std::string session_id, OutboundSender out,
                     std::stop_token closing) {
  std::vector<std::byte> buffer(kReadChunk);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n || *n == 0) return;
    if (!out.blocking_send(output_frame(session_id, std::span(buffer).first(*n)), closing)) {
      return;
    }
  }
}

void wait_pty_child(pty::Child child, rt::OneshotSender<TerminalExit> exit) {
  (void)exit.send(exit_report(child.wait()));
}

boost::asio::awaitable<void> forward_terminal_exit(std::string session_id, OutboundSender out,
                                                   rt::OneshotReceiver<TerminalExit> exit,
                                                   std::stop_token closing) {
  auto report = co_await exit.recv();
  v1::ClientFrame frame = exit_frame(session_id, report.value_or(TerminalExit{-1, ""}));
  co_await out.send(std::move(frame), std::move(closing));
}

}  // namespace qel::agent
