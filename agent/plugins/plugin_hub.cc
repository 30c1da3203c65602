/*
 * Relays lines between provider apps and the server through one table of entries and one stored
 * sender, both guarded by the same mutex. attach starts a writer and a reader task for an app and
 * puts its entry in the table; the reader carries output lines to whichever sender is stored at
 * that moment, while route_host_line feeds the writer's queue. A serial marks each registration
 * and a generation each stored sender, so a reader that finishes late cannot remove a newer entry
 * or sender. Entries taken out of the table are moved into a local and disposed of after the lock
 * is released.
 */
#include "agent/plugins/plugin_hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <mutex>
#include <optional>

#include "agent/plugins/plugin_trace.h"
#include "log/log.h"
#include "proto/agent.pb.h"
#include "rt/line_reader.h"
#include "rt/time.h"

namespace qel::agent {
namespace {

constexpr std::string_view kTarget = "qel_agent::plugin_hub";

// Carries an app's first message; the lines after it go out through plugin_output_frame, which
// differs only in the frame kind.
v1::ClientFrame plugin_line_frame(std::string app, std::string line) {
  v1::ClientFrame frame;
  auto* m = frame.mutable_plugin_line();
  m->set_app(std::move(app));
  m->set_data(std::move(line));
  return frame;
}

v1::ClientFrame plugin_output_frame(std::string app, std::string line) {
  v1::ClientFrame frame;
  auto* m = frame.mutable_plugin_output();
  m->set_app(std::move(app));
  m->set_data(std::move(line));
  return frame;
}

v1::ClientFrame plugin_closed_frame(std::string app) {
  v1::ClientFrame frame;
  frame.mutable_plugin_closed()->set_app(std::move(app));
  return frame;
}

}  // namespace

struct PluginHub::Impl {
  struct Entry {
    std::optional<rt::OneshotSender<Announced>> announced;  // empty once fired
    // Kept as long as the entry, since set_sender hands it out again for each new channel and
    // reannounce_later sends it once more.
    std::string first_message;
    rt::QueueSender<std::string> stdin_queue;
    // Empty between insert_entry and adopt_reader; after that, dropping the entry aborts the task.
    rt::AbortOnDrop<void> reader;
    std::uint64_t serial = 0;  // tells this registration from a later one of the same name
  };

  boost::asio::any_io_executor executor;
  Options options;

  mutable std::mutex mutex;  // "plugin hub lock"
  std::map<std::string, Entry, std::less<>> apps;
  std::optional<OutboundSender> sender;
  // clear_sender leaves this as it is, so it has a meaning only while a sender is stored.
  std::uint64_t sender_generation = 0;
  std::uint64_t generation = 0;
  std::uint64_t last_serial = 0;
};

namespace {

// Takes its arguments by value, so the coroutine frame owns them and keeps the hub alive while the
// send waits. A failed send leaves the signal unfired, and a later channel can still announce the
// app.
boost::asio::awaitable<void> announce_once(std::shared_ptr<PluginHub> hub, std::string app,
                                           std::string line, OutboundSender sender) {
  const bool delivered = co_await send_plugin_frame(std::move(sender), app, std::move(line));
  if (delivered) hub->mark_announced(app);
}

}  // namespace

PluginHub::PluginHub(boost::asio::any_io_executor executor, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->options = options;
}

// Defined here because Impl is incomplete in the header and unique_ptr needs the full type to
// delete it.
PluginHub::~PluginHub() = default;

std::shared_ptr<PluginHub> PluginHub::create(boost::asio::any_io_executor executor,
                                             Options options) {
  // The constructor is private, which rules out make_shared. A shared_ptr must own the hub before
  // insert_entry or announce calls shared_from_this.
  return std::shared_ptr<PluginHub>(new PluginHub(std::move(executor), options));
}

std::shared_ptr<PluginHub> PluginHub::create(boost::asio::any_io_executor executor) {
  return create(std::move(executor), Options{});
}

PluginHub::Inserted PluginHub::insert_entry(std::string app, std::string first_message,
                                            rt::QueueSender<std::string> stdin_queue,
                                            rt::AbortOnDrop<void> reader) {
  auto [announced_tx, announced_rx] = rt::oneshot_channel<Announced>();
  std::optional<Impl::Entry> replaced;
  std::optional<OutboundSender> sender;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(impl_->mutex);
    // Serials start at 1 and grow with each registration. If "a" is attached twice and gets 1 and
    // then 2, the first reader's remove_entry("a", 1) finds 2 and leaves the new entry alone.
    serial = ++impl_->last_serial;
    Impl::Entry entry{std::move(announced_tx), std::move(first_message), std::move(stdin_queue),
                      std::move(reader), serial};
    auto it = impl_->apps.find(app);
    if (it != impl_->apps.end()) {
      replaced.emplace(std::exchange(it->second, std::move(entry)));
    } else {
      impl_->apps.emplace(app, std::move(entry));
    }
    // Read under the same lock as the insertion, so no channel misses the first message: one
    // stored earlier is returned here for announcing, one stored later finds the entry in
    // set_sender.
    sender = impl_->sender;
  }
  // The replaced entry is disposed of here, outside the lock: its reader is aborted, its
  // announced signal fails and its input queue ends.
  replaced.reset();
  return {{PluginRegistration(std::move(app), shared_from_this()), std::move(announced_rx)},
          serial,
          std::move(sender)};
}

void PluginHub::announce(std::string app, std::string first_message, OutboundSender sender) {
  rt::spawn(impl_->executor,
            announce_once(shared_from_this(), std::move(app), std::move(first_message),
                          std::move(sender)));
}

namespace {

// Writes the app's queued lines in order until the queue ends or a write fails; then the
// queue's receiving end and the pipe go with the frame: what is still queued is dropped,
// later lines find the queue closed, and the app's input is closed.
boost::asio::awaitable<void> plugin_stdin_writer(std::string app,
                                                 rt::QueueReceiver<std::string> lines,
                                                 boost::asio::writable_pipe input) {
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) co_return;
    trace_plugin_line(app, PluginDirection::to_plugin, *line);
    // The pipe has no buffer of its own: a complete write needs no flush.
    auto [ec, written] = co_await boost::asio::async_write(
        input, boost::asio::buffer(*line), boost::asio::as_tuple(boost::asio::use_awaitable));
    // as_tuple hands the error back as a value, so a broken pipe ends the loop here instead of
    // throwing out of the coroutine.
    if (ec || written != line->size()) co_return;
  }
}

}  // namespace

Expected<PluginHub::Registered, prov::RpcCodecError> PluginHub::attach(
    std::string app, const prov::RpcMessage& first_message, PluginStdout output,
    boost::asio::writable_pipe input) {
  auto line = prov::encode_rpc_message(first_message);
  // Encoding comes before any task or entry exists, so a failure leaves the table untouched and
  // closes both pipes as the arguments are destroyed.
  if (!line) return std::unexpected(line.error());
  auto [stdin_tx, stdin_rx] = rt::queue_channel<std::string>(kPluginStdinCapacity);
  // The entry holds no handle for the writer: it has to outlive the entry to deliver what is still
  // queued, and it stops by itself when the queue ends.
  rt::spawn(impl_->executor, plugin_stdin_writer(app, std::move(stdin_rx), std::move(input)));
  // The entry goes in before its reader starts, so an output that ends at once still finds
  // (and removes) it.
  auto inserted = insert_entry(app, *line, std::move(stdin_tx), {});
  rt::LineReader reader(std::move(output.pipe),
                        {.max_line = impl_->options.max_line, .read_size = impl_->options.read_size},
                        std::move(output.buffered));
  // If the output has already ended, the reader may have removed its entry by now, and
  // adopt_reader then finds no entry to take the handle.
  adopt_reader(app, inserted.serial,
               rt::spawn(impl_->executor, read_app_output(shared_from_this(), app, inserted.serial,
                                                          std::move(reader))));
  if (inserted.sender) announce(std::move(app), std::move(*line), std::move(*inserted.sender));
  return std::move(inserted.registered);
}

void PluginHub::adopt_reader(std::string_view app, std::uint64_t serial,
                             rt::TaskHandle<void> reader) {
  // Declared before the lock, so on the early return the mutex is released first and the abort
  // happens outside it.
  rt::AbortOnDrop<void> held(std::move(reader));
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->apps.find(app);
  if (it == impl_->apps.end() || it->second.serial != serial) return;  // `held` aborts it
  it->second.reader = std::move(held);
}

void PluginHub::remove_entry(std::string_view app, std::uint64_t serial) {
  std::optional<Impl::Entry> removed;  // disposed of outside the lock
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->apps.find(app);
  if (it == impl_->apps.end() || it->second.serial != serial) return;
  removed.emplace(std::move(it->second));
  impl_->apps.erase(it);
}

boost::asio::awaitable<void> PluginHub::read_app_output(std::shared_ptr<PluginHub> hub,
                                                        std::string app, std::uint64_t serial,
                                                        rt::LineReader output) {
  std::string line;
  for (;;) {
    const auto got = co_await output.read_line(line);
    if (got == rt::LineReader::Got::end) break;
    if (got == rt::LineReader::Got::too_long) {
      QEL_WARN(kTarget, "provider output line too long; skipped", {"app", app},
               {"max_bytes", hub->impl_->options.max_line});
      continue;
    }
    // Traced before the channel is looked up, so an app's log notifications reach the agent's log
    // even while no channel is open.
    trace_plugin_line(app, PluginDirection::to_server, line);
    // Looked up again for each line, so output moves to a newly opened channel from the next line
    // on.
    auto current = hub->current_sender();
    if (!current) continue;  // no channel open: the line is dropped
    const bool sent = co_await current->first.send(plugin_output_frame(app, std::move(line)));
    // Passes the generation the send began with: if generation 3 was stored while a send on
    // generation 2 was waiting, the failure of 2 does not clear 3.
    if (!sent) hub->clear_sender(current->second);
  }
  if (auto current = hub->current_sender()) {
    co_await current->first.send(plugin_closed_frame(app));
  }
  // Comes last because the entry holds the abort handle of this very task, and removing the entry
  // drops it.
  hub->remove_entry(app, serial);
}

void PluginHub::detach(std::string_view app) {
  std::optional<Impl::Entry> removed;
  std::optional<OutboundSender> sender;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->apps.find(app);
    if (it == impl_->apps.end()) return;
    removed.emplace(std::move(it->second));
    impl_->apps.erase(it);
    sender = impl_->sender;
  }
  // The reader is aborted before the app is told to stop, since a reader that reaches the end of
  // the output sends a PluginClosed of its own.
  removed->reader.reset();
  removed->announced.reset();
  // Whatever the writer still has queued, "provider.stop" included, it delivers before it
  // closes the app's input.
  removed->stdin_queue.try_send(std::string(kProviderStopLine));
  removed.reset();
  // try_send is used because detach also runs from a destructor, where nothing can be awaited.
  if (sender) sender->try_send(plugin_closed_frame(std::string(app)));
}

PluginHub::Attached PluginHub::set_sender(OutboundSender sender) {
  Attached out;
  std::optional<OutboundSender> previous;
  {
    std::lock_guard lock(impl_->mutex);
    out.generation = ++impl_->generation;
    // The earlier sender moves to a local declared outside the lock's scope, so it is released
    // only once the mutex is free.
    previous = std::exchange(impl_->sender, std::move(sender));
    impl_->sender_generation = out.generation;
    out.first_messages.reserve(impl_->apps.size());
    for (const auto& [name, entry] : impl_->apps) {
      out.first_messages.push_back({name, entry.first_message});
    }
  }
  return out;
}

// The end of an old channel may be reported after a new one has opened: clear_sender(1) while
// generation 2 is stored changes nothing.
void PluginHub::clear_sender(std::uint64_t generation) {
  std::optional<OutboundSender> cleared;
  std::lock_guard lock(impl_->mutex);
  if (impl_->sender && impl_->sender_generation == generation) {
    cleared = std::exchange(impl_->sender, std::nullopt);
  }
}

void PluginHub::route_host_line(std::string_view app, std::string line) {
  std::optional<rt::TrySend> outcome;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->apps.find(app);
    // try_send does not wait, so it can run under the lock, which keeps the entry from being
    // removed between lookup and queueing. An unknown name leaves outcome empty.
    if (it != impl_->apps.end()) outcome = it->second.stdin_queue.try_send(std::move(line));
  }
  if (!outcome) {
    QEL_DEBUG(kTarget, "host line for unknown provider app; dropping", {"app", app});
  } else if (*outcome == rt::TrySend::Full) {
    QEL_WARN(kTarget, "provider stdin buffer full; dropping host line", {"app", app});
  } else if (*outcome == rt::TrySend::Closed) {
    QEL_DEBUG(kTarget, "provider stdin closed; dropping host line", {"app", app});
  }
}

void PluginHub::reannounce_later(std::string app) {
  // The lambda captures nothing on purpose: its object is gone once reannounce_later returns,
  // while the coroutine still sleeps. Values passed as parameters are kept in the coroutine frame
  // instead.
  auto body = [](std::shared_ptr<PluginHub> hub, std::string app,
                 std::chrono::steady_clock::duration delay) -> boost::asio::awaitable<void> {
    co_await rt::sleep_for(delay);
    std::optional<OutboundSender> sender;
    std::string line;
    {
      std::lock_guard lock(hub->impl_->mutex);
      auto it = hub->impl_->apps.find(app);
      // Checked after the delay, because the app or the channel may have gone meanwhile. Without a
      // channel nothing is lost: the next set_sender returns the first message again.
      if (it == hub->impl_->apps.end() || !hub->impl_->sender) co_return;
      sender = hub->impl_->sender;
      line = it->second.first_message;
    }
    const bool delivered = co_await send_plugin_frame(std::move(*sender), app, std::move(line));
    if (delivered) hub->mark_announced(app);
  };
  rt::spawn(impl_->executor,
            body(shared_from_this(), std::move(app), impl_->options.reannounce_delay));
}

void PluginHub::mark_announced(std::string_view app) {
  std::optional<rt::OneshotSender<Announced>> announced;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->apps.find(app);
    if (it == impl_->apps.end()) return;
    // Taking the signal out of the entry makes it fire once; a repeated announcement finds it
    // empty and does nothing.
    announced = std::exchange(it->second.announced, std::nullopt);
  }
  if (announced) announced->send(Announced{});
}

// Returns a copy, so callers can wait on the send without the lock. The sender may be replaced in
// the meantime, which is why its generation comes along.
std::optional<std::pair<OutboundSender, std::uint64_t>> PluginHub::current_sender() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->sender) return std::nullopt;
  return std::pair{*impl_->sender, impl_->sender_generation};
}

PluginRegistration::PluginRegistration(std::string app, std::shared_ptr<PluginHub> hub)
    : app_(std::move(app)), hub_(std::move(hub)) {}

PluginRegistration& PluginRegistration::operator=(PluginRegistration&& other) noexcept {
  if (this != &other) {
    // Detaches the app held so far before taking over the other one. The moved-from registration
    // has a null hub, so its destructor detaches nothing.
    release();
    app_ = std::move(other.app_);
    hub_ = std::move(other.hub_);
  }
  return *this;
}

PluginRegistration::~PluginRegistration() { release(); }

void PluginRegistration::release() {
  if (hub_) hub_->detach(app_);
  hub_.reset();
}

boost::asio::awaitable<bool> send_plugin_frame(OutboundSender sender, std::string app,
                                               std::string line) {
  const bool sent = co_await sender.send(plugin_line_frame(std::move(app), std::move(line)));
  co_return sent;
}

boost::asio::awaitable<void> announce_first_messages(std::shared_ptr<PluginHub> hub,
                                                     OutboundSender sender,
                                                     std::vector<FirstMessage> first_messages) {
  for (auto& m : first_messages) {
    // The sender and the app name are copied, as both are needed after this call; the line is
    // moved because it is sent once.
    const bool delivered = co_await send_plugin_frame(sender, m.app, std::move(m.line));
    if (delivered) hub->mark_announced(m.app);
  }
}

}  // namespace qel::agent
