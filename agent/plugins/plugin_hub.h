// The plugin hub: the routing table between running provider apps and the one open server
// channel. Each provider's first message is remembered and announced to every channel that
// opens; every later line an app prints goes to the server as PluginOutput, and lines the
// server sends for an app go to that app's standard input; a detached app is told
// "provider.stop" and the server is told the app closed. Every relayed line is traced, and a
// provider's "log" notifications become events of the agent's log.
//
//   auto hub = PluginHub::create(executor);
//   auto attached = hub->attach(app, first, {std::move(stdout_pipe), rest}, std::move(stdin));
//   auto attached = hub->set_sender(outbound);                 // channel open
//   co_await announce_first_messages(*hub, outbound, std::move(attached.first_messages));
//   hub->route_host_line(app, line);                           // server PluginLine
//   hub->reannounce_later(app);                                // server PluginClose
//   hub->clear_sender(attached.generation);                    // channel end
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/server/outbound.h"
#include "prov/messages.h"
#include "prov/rpc_message.h"
#include "rt/oneshot.h"
#include "rt/result.h"
#include "rt/task.h"

namespace qel::rt {
class LineReader;
}

namespace qel::agent {

// Lines waiting for one provider's standard input, at most this many.
inline constexpr std::size_t kPluginStdinCapacity = 64;

// The encoded "provider.stop" notification, with its line feed.
using prov::kProviderStopLine;

// A provider app's standard output as the hub takes it: the pipe, and the bytes its earlier
// reader already took from the pipe past the app's first message (they come first).
struct PluginStdout {
  boost::asio::readable_pipe pipe;
  std::string buffered{};
};

// Fired once, when an app's first message has been put into an open channel's queue.
struct Announced {};

struct FirstMessage {
  std::string app;
  std::string line;  // the encoded message, line feed included

  friend bool operator==(const FirstMessage&, const FirstMessage&) = default;
};

class PluginHub;

// Keeps one provider app registered; destroying it detaches whatever app is then registered
// under the name.
class PluginRegistration {
 public:
  PluginRegistration(std::string app, std::shared_ptr<PluginHub> hub);
  PluginRegistration(PluginRegistration&&) noexcept = default;
  PluginRegistration& operator=(PluginRegistration&&) noexcept;
  PluginRegistration(const PluginRegistration&) = delete;
  PluginRegistration& operator=(const PluginRegistration&) = delete;
  ~PluginRegistration();

  const std::string& app() const { return app_; }

 private:
  void release();

  std::string app_;
  std::shared_ptr<PluginHub> hub_;
};

// Thread-safe. Its lock ("plugin hub lock") is held only for table and sender operations,
// never across a wait: every send that may wait works on copies taken under the lock.
class PluginHub : public std::enable_shared_from_this<PluginHub> {
 public:
  struct Options {
    // How long after a server PluginClose the first message is announced again.
    std::chrono::steady_clock::duration reannounce_delay = std::chrono::seconds(1);
    // An app's output line longer than this (line feed included) is skipped with a warning.
    std::size_t max_line = prov::kMaxRpcLineBytes;
    // Bytes asked of an app's output pipe per read.
    std::size_t read_size = 64 * 1024;
  };

  // An empty hub; its own short tasks (announcements) run on `executor`.
  static std::shared_ptr<PluginHub> create(boost::asio::any_io_executor executor,
                                           Options options);
  static std::shared_ptr<PluginHub> create(boost::asio::any_io_executor executor);
  ~PluginHub();

  struct Registered {
    PluginRegistration registration;
    rt::OneshotReceiver<Announced> announced;  // fails when the entry goes unannounced
  };

  // Registers a provider app that printed `first_message` and serves its standard streams:
  // a writer task writes the lines queued for the app (at most kPluginStdinCapacity wait)
  // and closes its input when the queue ends or a write fails; a reader task sends every
  // further output line to the open channel as PluginOutput (waiting for room; dropped while
  // no channel is open) and, at the end of the output, PluginClosed, then removes the entry.
  // Output lines over Options::max_line are skipped with a warning. An app already
  // registered under the name is replaced: its reader is aborted, its announced signal fails
  // and its input queue ends. When a channel is open, the first message is announced to it by
  // a task of its own. Fails only when the first message cannot be encoded.
  Expected<Registered, prov::RpcCodecError> attach(std::string app,
                                                   const prov::RpcMessage& first_message,
                                                   PluginStdout output,
                                                   boost::asio::writable_pipe input);

  // Removes the app; queues "provider.stop" on its input (dropped when the queue is full or
  // closed), ends that queue, and offers PluginClosed to the open channel without waiting
  // (dropped when its queue is full or closed). Does nothing for an unknown app.
  void detach(std::string_view app);

  // A channel opened: a new generation, the sender stored (replacing any earlier one), and a
  // copy of every registered app's first message, in app-name order, to announce.
  struct Attached {
    std::uint64_t generation = 0;
    std::vector<FirstMessage> first_messages;
  };
  Attached set_sender(OutboundSender sender);
  // A channel ended: forgets the sender only when it was stored under this generation.
  void clear_sender(std::uint64_t generation);

  // Queues a server line for the app's standard input, byte for byte, without waiting; an
  // unknown app, a full queue or a closed one drops the line with an event.
  void route_host_line(std::string_view app, std::string line);
  // After the reannounce delay, announces the app's first message again when the app is
  // still registered and a channel is open. Returns at once.
  void reannounce_later(std::string app);
  // Fires the app's announced signal unless already fired; nothing for an unknown app.
  void mark_announced(std::string_view app);

  // The open channel's sender and its generation, if one is stored.
  std::optional<std::pair<OutboundSender, std::uint64_t>> current_sender() const;

 private:
  struct Impl;
  struct Inserted {
    Registered registered;
    std::uint64_t serial = 0;
    std::optional<OutboundSender> sender;  // the open channel's, to announce to
  };
  PluginHub(boost::asio::any_io_executor executor, Options options);

  Inserted insert_entry(std::string app, std::string first_message,
                        rt::QueueSender<std::string> stdin_queue, rt::AbortOnDrop<void> reader);
  void announce(std::string app, std::string first_message, OutboundSender sender);
  // Gives the entry its reader task, unless the entry is gone or replaced meanwhile (the
  // reader is then aborted).
  void adopt_reader(std::string_view app, std::uint64_t serial, rt::TaskHandle<void> reader);
  // Removes the entry only when it is still the one registered with this serial.
  void remove_entry(std::string_view app, std::uint64_t serial);
  static boost::asio::awaitable<void> read_app_output(std::shared_ptr<PluginHub> hub,
                                                      std::string app, std::uint64_t serial,
                                                      rt::LineReader output);

  std::unique_ptr<Impl> impl_;

  // The tests' way in: an app whose input queue and output reader they hold themselves.
  friend struct PluginHubTesting;
};

// Queues PluginLine {app, line}, waiting while the queue is full; false when it is closed.
boost::asio::awaitable<bool> send_plugin_frame(OutboundSender sender, std::string app,
                                               std::string line);

// Announces each first message in turn (awaited sends) and marks each delivered app
// announced; a failed send is passed over.
boost::asio::awaitable<void> announce_first_messages(std::shared_ptr<PluginHub> hub,
                                                     OutboundSender sender,
                                                     std::vector<FirstMessage> first_messages);

}  // namespace qel::agent
