/*
 * Runs a plugin's session with its host as two loops side by side, one reading the host's lines
 * and one taking posted commands; the session ends when either returns. A request files a reply
 * slot in pending_ under its id, writes its line and waits, and the reading loop finds the slot by
 * the reply's id and fills it. Lines to the host go through write_line, whose lock keeps them
 * whole. At the end stopped_ is set before pending_ is emptied, so waiting requests fail rather
 * than hang. The loops move the input and the command queue out of the session, so it can be run
 * only once.
 */
#include "prov/plugin_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "log/log.h"
#include "prov/sync.h"
#include "rt/line_reader.h"
#include "rt/task.h"
#include "rt/time.h"

namespace qel::prov {
namespace {

constexpr std::string_view kTarget = "qel_prov::runtime";

RpcCodecError session_error(std::string text) { return RpcCodecError::message(std::move(text)); }

// Unbounded: posting a command never waits.
rt::QueueSender<SessionCommand> make_command_queue(
    std::optional<rt::QueueReceiver<SessionCommand>>& receiver) {
  auto [tx, rx] = rt::queue_channel<SessionCommand>(std::numeric_limits<std::size_t>::max());
  receiver.emplace(std::move(rx));
  // The move is spelled out because tx is a structured binding, which a return statement does not
  // move from by itself.
  return std::move(tx);
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

boost::asio::awaitable<void> ProviderHandler::started(std::shared_ptr<PluginSession>) {
  co_return;
}

boost::asio::awaitable<std::expected<nlohmann::json, RpcError>> ProviderHandler::handle_request(
    std::string, std::optional<nlohmann::json>) {
  co_return std::unexpected(RpcError{-32601, "method not found"});
}

boost::asio::awaitable<void> ProviderHandler::handle_notification(std::string,
                                                                  std::optional<nlohmann::json>) {
  co_return;
}

boost::asio::awaitable<void> ProviderHandler::stop_requested() { co_return; }

boost::asio::awaitable<void> ProviderHandler::finished() { co_return; }

PluginSession::PluginSession(boost::asio::any_io_executor executor,
                             boost::asio::posix::stream_descriptor host_input,
                             boost::asio::posix::stream_descriptor host_output,
                             SessionOptions options)
    : executor_(std::move(executor)),
      options_(options),
      commands_(make_command_queue(command_receiver_)),
      host_input_(std::move(host_input)),
      host_output_(std::move(host_output)) {}

PluginSession::~PluginSession() = default;

std::shared_ptr<PluginSession> PluginSession::create(
    boost::asio::any_io_executor executor, boost::asio::posix::stream_descriptor host_input,
    boost::asio::posix::stream_descriptor host_output, SessionOptions options) {
  // Done before the session exists, so before its first write: by default SIGPIPE would kill the
  // process where the write should fail with an error.
  ignore_sigpipe();
  return std::shared_ptr<PluginSession>(new PluginSession(
      std::move(executor), std::move(host_input), std::move(host_output), options));
}

std::expected<std::shared_ptr<PluginSession>, std::string> PluginSession::over_stdio(
    boost::asio::any_io_executor executor, SessionOptions options) {
  // The copy gets the lowest free number from 3 up, so it never lands on a standard stream, and it
  // is closed on exec. The session owns and closes the copies; descriptors 0 and 1 themselves stay
  // open.
  const int in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (in < 0) return std::unexpected(std::string("duplicate standard input: ") + std::strerror(errno));
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    // close may overwrite errno, so the reason for the failure is kept first.
    const int saved = errno;
    ::close(in);
    return std::unexpected(std::string("duplicate standard output: ") + std::strerror(saved));
  }
  try {
    boost::asio::posix::stream_descriptor input(executor, in);
    boost::asio::posix::stream_descriptor output(executor, out);
    return create(std::move(executor), std::move(input), std::move(output), options);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(std::string("use standard streams: ") + e.code().message());
  }
}

boost::asio::awaitable<RpcResult<void>> PluginSession::write_line(const std::string& line) {
  // Held until this coroutine ends, so lines from concurrent requests, replies and notifications
  // cannot mix even when a write takes several steps. The caller must keep the line alive until
  // then, as it is taken by reference.
  auto held = co_await writer_lock_.lock();
  auto [ec, n] = co_await boost::asio::async_write(host_output_, boost::asio::buffer(line),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  // An aborted write means this operation was cancelled, not that the host failed, so it leaves as
  // an exception and not as a write error.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(session_error("write to host: " + ec.message()));
  if (n != line.size()) {
    co_return std::unexpected(session_error("write to host: failed to write whole buffer"));
  }
  // The stream is unbuffered: every byte is with the host once the write returns, so there
  // is nothing to flush.
  co_return RpcResult<void>{};
}

boost::asio::awaitable<RpcResult<void>> PluginSession::write_message(const RpcMessage& message) {
  auto line = encode_rpc_message(message);
  if (!line) co_return std::unexpected(line.error());
  co_return co_await write_line(*line);
}

boost::asio::awaitable<RpcResult<nlohmann::json>> PluginSession::request(std::string method,
                                                                         nlohmann::json params) {
  if (stopped_.load()) co_return std::unexpected(session_error("plugin session stopped"));
  const std::int64_t id = next_id_.fetch_add(1);
  auto [slot, reply] = rt::oneshot_channel<Reply>();
  {
    std::optional<rt::OneshotSender<Reply>> earlier;  // dropped outside the lock
    std::lock_guard lock(pending_mu_);
    // Checked again under the lock that the end of the session empties the table under: a
    // slot put in after that would never be answered.
    if (stopped_.load()) {
      co_return std::unexpected(session_error("plugin session closed before host response"));
    }
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      earlier.emplace(std::move(it->second));
      it->second = std::move(slot);
    } else {
      // The slot goes in before the line is written, because the host's reply may be read before
      // write_line returns; without a slot it would be logged and ignored.
      pending_.emplace(id, std::move(slot));
    }
  }
  RpcMessage message{.jsonrpc = "2.0", .id = id, .method = std::move(method),
                     .params = std::move(params)};
  auto line = encode_rpc_message(message);
  if (!line) {
    // No reply will come for a line that was not sent, and the slot would otherwise stay in the
    // table until the session ends.
    forget(id);
    co_return std::unexpected(line.error());
  }
  auto written = co_await write_line(*line);
  if (!written) {
    forget(id);
    co_return std::unexpected(written.error());
  }
  auto answer = co_await reply.recv();
  // An empty answer means the slot was dropped without a reply, which is how stop_and_drop_pending
  // wakes the requests still waiting.
  if (!answer) {
    co_return std::unexpected(session_error("plugin session closed before host response"));
  }
  if (auto* error = std::get_if<RpcError>(&*answer)) {
    co_return std::unexpected(session_error("host error " + std::to_string(error->code) + ": " +
                                            error->message));
  }
  co_return std::move(std::get<nlohmann::json>(*answer));
}

void PluginSession::forget(std::int64_t id) {
  // Declared before the lock guard so that it is destroyed after the mutex is released; dropping a
  // sender may wake its waiter.
  std::optional<rt::OneshotSender<Reply>> slot;
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  slot.emplace(std::move(it->second));
  pending_.erase(it);
}

RpcResult<void> PluginSession::post_command(SessionCommand command) {
  if (stopped_.load()) return std::unexpected(session_error("plugin session stopped"));
  // The queue has no practical limit, so a failed send means that its receiver is gone.
  // serve_commands holds the receiver in a local, which goes when that loop returns; commands
  // posted before run wait in the queue.
  if (commands_.try_send(std::move(command)) != rt::TrySend::Sent) {
    return std::unexpected(session_error("plugin session closed"));
  }
  return {};
}

void PluginSession::stop_and_drop_pending() {
  // The flag is set before the lock is taken. A request that files its slot first has it swapped
  // out here, and one that gets the lock later sees the flag and fails, so no slot is left behind.
  // The senders are dropped after the lock is released.
  stopped_.store(true);
  std::map<std::int64_t, rt::OneshotSender<Reply>> dropped;
  std::lock_guard lock(pending_mu_);
  dropped.swap(pending_);
}

void PluginSession::deliver_reply(RpcMessage message) {
  std::optional<rt::OneshotSender<Reply>> slot;
  {
    std::lock_guard lock(pending_mu_);
    // The caller has checked that the id is present. Taking the slot out of the table means a
    // second reply with the same id finds nothing and is only logged.
    auto it = pending_.find(*message.id);
    if (it != pending_.end()) {
      slot.emplace(std::move(it->second));
      pending_.erase(it);
    }
  }
  if (!slot) {
    QEL_WARN(kTarget, "host reply for no waiting request; ignored", {"id", *message.id});
    return;
  }
  if (message.error) {
    slot->send(Reply(std::move(*message.error)));
  } else {
    // An error wins over a result, and a reply with neither counts as a null result.
    slot->send(Reply(message.result ? std::move(*message.result) : nlohmann::json()));
  }
}

namespace {

// The parameters are taken by value because the task may outlive the dispatch call that spawned
// it; the coroutine keeps its own shares of the session and the handler.
boost::asio::awaitable<void> answer_request(std::shared_ptr<PluginSession> session,
                                            std::shared_ptr<ProviderHandler> handler,
                                            RpcMessage request) {
  auto outcome = co_await handler->handle_request(std::move(*request.method),
                                                  std::move(request.params));
  RpcMessage response{.jsonrpc = "2.0", .id = request.id};
  if (outcome) {
    response.result = std::move(*outcome);
  } else {
    response.error = std::move(outcome.error());
  }
  auto written = co_await session->write_message(response);
  if (!written) {
    QEL_WARN(kTarget, "reply to host failed", {"error", written.error().display()});
  }
}

boost::asio::awaitable<void> take_notification(std::shared_ptr<ProviderHandler> handler,
                                               RpcMessage notification) {
  co_await handler->handle_notification(std::move(*notification.method),
                                        std::move(notification.params));
}

}  // namespace

void PluginSession::dispatch(const std::shared_ptr<ProviderHandler>& handler, RpcMessage message) {
  // A message without a method can only be a reply. With a method, the id tells a request, which
  // gets an answer, from a notification, which does not.
  if (!message.method) {
    if (message.id) {
      deliver_reply(std::move(message));
    } else {
      QEL_WARN(kTarget, "host message without method or id; ignored");
    }
    return;
  }
  // Each on a task of its own: a handler may itself wait for a reply that only this loop can
  // deliver.
  if (message.id) {
    rt::spawn(executor_, answer_request(shared_from_this(), handler, std::move(message)));
  } else {
    rt::spawn(executor_, take_notification(handler, std::move(message)));
  }
}

boost::asio::awaitable<void> PluginSession::read_host_lines(
    std::shared_ptr<ProviderHandler> handler) {
  std::optional<boost::asio::posix::stream_descriptor> input;
  {
    std::lock_guard lock(start_mu_);
    // Moved out under the lock, so a second call finds nothing and returns at once.
    input = std::exchange(host_input_, std::nullopt);
  }
  if (!input) co_return;
  rt::LineReader reader(boost::asio::readable_pipe(executor_, input->release()),
                        {.max_line = options_.max_line});
  std::string line;
  for (;;) {
    const auto got = co_await reader.read_line(line);
    if (got == rt::LineReader::Got::end) {
      if (reader.end_reason() != boost::asio::error::eof) {
        QEL_WARN(kTarget, "reading host input failed", {"error", reader.end_reason().message()});
      }
      co_return;
    }
    if (got == rt::LineReader::Got::too_long) {
      QEL_WARN(kTarget, "host line too long; skipped", {"max_bytes", options_.max_line});
      continue;
    }
    // The decoder has a limit of its own, kMaxRpcLineBytes, so a larger max_line option does not
    // let longer messages through.
    auto message = decode_rpc_line(line);
    if (!message) {
      QEL_WARN(kTarget, "host line is not a json-rpc message; ignored", {"bytes", line.size()});
      continue;
    }
    // Matched by method before dispatch, so handle_notification never sees it. The handler is
    // awaited in this loop, which reads no lines meanwhile: stop_requested must not wait for a
    // host reply, since nothing would deliver it.
    if (message->method == kMethodProviderStop) {
      stop_received_.store(true);
      co_await handler->stop_requested();
      co_return;
    }
    dispatch(handler, std::move(*message));
  }
}

boost::asio::awaitable<void> PluginSession::serve_commands(
    std::shared_ptr<ProviderHandler> handler) {
  std::optional<rt::QueueReceiver<SessionCommand>> commands;
  {
    std::lock_guard lock(start_mu_);
    commands = std::exchange(command_receiver_, std::nullopt);
  }
  if (!commands) co_return;
  for (;;) {
    auto command = co_await commands->recv();
    if (!command) co_return;
    switch (command->kind) {
      case SessionCommand::Kind::stop:
        co_return;
      case SessionCommand::Kind::sync_now:
        // On a task of its own, so that a pass waiting for the host's reply does not hold up later
        // commands, a stop among them.
        rt::spawn(executor_, sync_inventory(handler, shared_from_this()));
        break;
      case SessionCommand::Kind::notify: {
        RpcMessage notification{.jsonrpc = "2.0", .method = std::move(command->method),
                                .params = std::move(command->params)};
        // Awaited here, so notifications reach the host in the order they were posted. A failed
        // write is logged and the loop goes on.
        auto written = co_await write_message(notification);
        if (!written) {
          QEL_WARN(kTarget, "notification to host failed", {"error", written.error().display()});
        }
        break;
      }
    }
  }
}

boost::asio::awaitable<void> PluginSession::run(std::shared_ptr<ProviderHandler> handler) {
  using rt::operator||;
  auto self = shared_from_this();
  co_await handler->started(self);
  spawn_initial_sync(handler, self);
  rt::AbortOnDrop<void> periodic(spawn_periodic_sync(handler, self));
  co_await (read_host_lines(handler) || serve_commands(handler));
  // Requests are failed first, then the periodic sync is ended, and finished is called last, when
  // the handler can no longer make requests.
  stop_and_drop_pending();
  periodic.reset();
  QEL_INFO(kTarget, stop_received_.load() ? "host asked the provider to stop"
                                          : "plugin session ended");
  co_await handler->finished();
}

}  // namespace qel::prov
