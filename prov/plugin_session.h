// The plugin side of the provider protocol: a provider app's session with its host over its
// own standard input (the host's lines) and standard output (its own lines).
//
//   auto session = PluginSession::over_stdio(executor);          // or create(...) on any pair
//   co_await (*session)->run(std::make_shared<MyProvider>());     // until "provider.stop"
//
// `run` reads the host's lines, hands replies to the requests waiting for them and host
// requests and notifications to the provider's handler, starts the inventory sync (once at
// once, then every sync period), and ends when the host sends "provider.stop", its input
// ends, or a Stop command arrives. Log events of the session use the target
// "qel_prov::runtime".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "prov/messages.h"
#include "prov/rpc_message.h"
#include "rt/async_mutex.h"
#include "rt/oneshot.h"
#include "rt/queue.h"

namespace qel::prov {

struct SessionOptions {
  // Between the end of one periodic inventory sync and the start of the next.
  std::chrono::steady_clock::duration sync_period = std::chrono::seconds(120);
  // Host lines longer than this (line feed included) are skipped.
  std::size_t max_line = kMaxRpcLineBytes;
};

// What the session's main loop is asked to do besides reading the host's lines.
struct SessionCommand {
  enum class Kind {
    stop,      // end the session as "provider.stop" does
    sync_now,  // run one inventory sync pass now
    notify,    // write a notification: `method` and `params`
  };
  Kind kind = Kind::stop;
  std::string method{};
  std::optional<nlohmann::json> params{};
};

class PluginSession;

// The provider's own object. The session calls it from its tasks, possibly concurrently
// (each host request and notification is served by a task of its own).
class ProviderHandler {
 public:
  virtual ~ProviderHandler() = default;

  // The session is running; `session` is the one to send requests on.
  virtual boost::asio::awaitable<void> started(std::shared_ptr<PluginSession> session);
  // A host request: its result, or the error object to answer with. By default every
  // method is unknown (-32601 "method not found").
  virtual boost::asio::awaitable<std::expected<nlohmann::json, RpcError>> handle_request(
      std::string method, std::optional<nlohmann::json> params);
  // A host notification other than "provider.stop". Ignored by default.
  virtual boost::asio::awaitable<void> handle_notification(std::string method,
                                                           std::optional<nlohmann::json> params);
  // The host sent "provider.stop"; the session ends once this returns.
  virtual boost::asio::awaitable<void> stop_requested();
  // The session has stopped (no more requests can be made).
  virtual boost::asio::awaitable<void> finished();

  // The inventory to report, or nothing for no report this time. Its time may be left out.
  virtual boost::asio::awaitable<std::optional<SyncParams>> inventory() = 0;
  // The host's answer to a successful sync.
  virtual boost::asio::awaitable<void> apply_sync(SyncResult result) = 0;
};

// Shared by every task of the session. Thread-safe.
class PluginSession : public std::enable_shared_from_this<PluginSession> {
 public:
  // `host_input` carries the host's lines, `host_output` takes the plugin's. Ignores
  // SIGPIPE for the process, so a host that went away makes writes fail with "Broken pipe".
  static std::shared_ptr<PluginSession> create(boost::asio::any_io_executor executor,
                                               boost::asio::posix::stream_descriptor host_input,
                                               boost::asio::posix::stream_descriptor host_output,
                                               SessionOptions options = {});
  // The session over this process's standard input and output.
  static std::expected<std::shared_ptr<PluginSession>, std::string> over_stdio(
      boost::asio::any_io_executor executor, SessionOptions options = {});
  ~PluginSession();

  // Sends a request and waits, with no time limit, for the reply's result. Fails with
  // "plugin session stopped" (nothing written, no id taken), "write to host: ..." or
  // "flush to host: ...", "host error <code>: <message>" for an error reply, and "plugin
  // session closed before host response" when the session ends first.
  boost::asio::awaitable<RpcResult<nlohmann::json>> request(std::string method,
                                                            nlohmann::json params);
  // Writes one message line whole, under the writer lock.
  boost::asio::awaitable<RpcResult<void>> write_message(const RpcMessage& message);
  // Puts a command on the main loop's queue: "plugin session stopped" once stopped,
  // "plugin session closed" when the main loop is gone.
  RpcResult<void> post_command(SessionCommand command);

  bool is_stopped() const { return stopped_.load(); }
  // The id the next request takes.
  std::int64_t next_id() const { return next_id_.load(); }
  const SessionOptions& options() const { return options_; }
  boost::asio::any_io_executor executor() const { return executor_; }

  // The main loop (see the top of this file); call it once. On return the session is
  // stopped, every waiting request has failed and the sync tasks are ended.
  boost::asio::awaitable<void> run(std::shared_ptr<ProviderHandler> handler);

 private:
  using Reply = std::variant<nlohmann::json, RpcError>;

  PluginSession(boost::asio::any_io_executor executor,
                boost::asio::posix::stream_descriptor host_input,
                boost::asio::posix::stream_descriptor host_output, SessionOptions options);

  boost::asio::awaitable<RpcResult<void>> write_line(const std::string& line);
  boost::asio::awaitable<void> read_host_lines(std::shared_ptr<ProviderHandler> handler);
  boost::asio::awaitable<void> serve_commands(std::shared_ptr<ProviderHandler> handler);
  void dispatch(const std::shared_ptr<ProviderHandler>& handler, RpcMessage message);
  void deliver_reply(RpcMessage message);
  void stop_and_drop_pending();
  void forget(std::int64_t id);

  boost::asio::any_io_executor executor_;
  SessionOptions options_;

  std::mutex start_mu_;  // guards what run() takes over
  // Declared before the sender, which is made together with it.
  std::optional<rt::QueueReceiver<SessionCommand>> command_receiver_;
  rt::QueueSender<SessionCommand> commands_;
  std::optional<boost::asio::posix::stream_descriptor> host_input_;

  rt::AsyncMutex writer_lock_;
  boost::asio::posix::stream_descriptor host_output_;

  std::atomic<std::int64_t> next_id_{1};
  std::mutex pending_mu_;
  std::map<std::int64_t, rt::OneshotSender<Reply>> pending_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stop_received_{false};
};

}  // namespace qel::prov
