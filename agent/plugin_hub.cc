/*
 * Connects provider apps with the current host connection. Registering an app stores its first
 * message, and that message is sent at once if a sender is present and handed out again by
 * set_sender for each new connection. The first delivery fires the app's announced signal, while
 * host lines go the other way into the app's input queue. One mutex guards the app table, the
 * sender and the generations; it is held only for lookups, swaps and non-waiting sends, never
 * across a co_await. Dropping a PluginRegistration detaches its app.
 */
#include "agent/plugin_hub.h"

#include <map>
#include <mutex>
#include <optional>

#include "log/log.h"
#include "proto/agent.pb.h"
#include "rt/time.h"

namespace qel::agent {
namespace {

constexpr std::string_view kTarget = "qel_agent::plugin_hub";

v1::ClientFrame plugin_line_frame(std::string app, std::string line) {
  v1::ClientFrame frame;
  auto* m = frame.mutable_plugin_line();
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
    // Kept for the entry's whole life, since every new connection has to hear it again.
    std::string first_message;
    rt::QueueSender<std::string> stdin_queue;
    rt::AbortOnDrop<void> reader;
  };

  boost::asio::any_io_executor executor;
  Options options;

  mutable std::mutex mutex;  // "plugin hub lock"
  // std::less<> allows lookups by string_view without building a string.
  std::map<std::string, Entry, std::less<>> apps;
  std::optional<OutboundSender> sender;
  // Generation of the sender now installed, while `generation` is the last number handed out.
  // clear_sender compares against this one.
  std::uint64_t sender_generation = 0;
  std::uint64_t generation = 0;
};

namespace {

boost::asio::awaitable<void> announce_once(std::shared_ptr<PluginHub> hub, std::string app,
                                           std::string line, OutboundSender sender) {
  const bool delivered = co_await send_plugin_frame(std::move(sender), app, std::move(line));
  // Without delivery the signal stays armed, so a later connection's announcement can still fire
  // it.
  if (delivered) hub->mark_announced(app);
}

}  // namespace

PluginHub::PluginHub(boost::asio::any_io_executor executor, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->options = options;
}

// Defined here because destroying the unique_ptr needs the complete Impl.
PluginHub::~PluginHub() = default;

std::shared_ptr<PluginHub> PluginHub::create(boost::asio::any_io_executor executor,
                                             Options options) {
  // The hub has to be owned by a shared_ptr, because register_app and reannounce_later call
  // shared_from_this.
  return std::shared_ptr<PluginHub>(new PluginHub(std::move(executor), options));
}

std::shared_ptr<PluginHub> PluginHub::create(boost::asio::any_io_executor executor) {
  return create(std::move(executor), Options{});
}

PluginHub::Registered PluginHub::register_app(std::string app, std::string first_message,
                                              rt::QueueSender<std::string> stdin_queue,
                                              rt::AbortOnDrop<void> reader) {
  auto [announced_tx, announced_rx] = rt::oneshot_channel<Announced>();
  std::optional<Impl::Entry> replaced;
  std::optional<OutboundSender> sender;
  {
    std::lock_guard lock(impl_->mutex);
    Impl::Entry entry{std::move(announced_tx), first_message, std::move(stdin_queue),
                      std::move(reader)};
    auto it = impl_->apps.find(app);
    if (it != impl_->apps.end()) {
      replaced.emplace(std::exchange(it->second, std::move(entry)));
    } else {
      impl_->apps.emplace(app, std::move(entry));
    }
    // Read under the same lock that stored the entry. An app registered before a set_sender is in
    // its list of first messages, and one registered after it sees the new sender here, so neither
    // is missed.
    sender = impl_->sender;
  }
  // The replaced entry is disposed of here, outside the lock: its reader is aborted, its
  // announced signal fails and its input queue ends.
  replaced.reset();
  if (sender) {
    rt::spawn(impl_->executor,
              announce_once(shared_from_this(), app, std::move(first_message), std::move(*sender)));
  }
  return {PluginRegistration(std::move(app), shared_from_this()), std::move(announced_rx)};
}

void PluginHub::detach(std::string_view app) {
  std::optional<Impl::Entry> removed;
  std::optional<OutboundSender> sender;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->apps.find(app);
    // An app that is already gone sends no second closed frame.
    if (it == impl_->apps.end()) return;
    removed.emplace(std::move(it->second));
    impl_->apps.erase(it);
    sender = impl_->sender;
  }
  removed->reader.reset();
  // If the signal has not fired yet, dropping its sender makes the waiting side fail instead of
  // wait on.
  removed->announced.reset();
  // Whatever the writer still has queued, "provider.stop" included, it delivers before it
  // closes the app's input.
  removed->stdin_queue.try_send(std::string(kProviderStopLine));
  removed.reset();
  // Does not wait, since this also runs from a destructor; when the frame cannot be queued, it is
  // dropped.
  if (sender) sender->try_send(plugin_closed_frame(std::string(app)));
}

// Installs the connection's sender and returns, in name order, the first messages to announce on
// it. Both happen under one lock, so the list matches the apps present at the switch.
PluginHub::Attached PluginHub::set_sender(OutboundSender sender) {
  Attached out;
  // Declared outside the locked block so that the old sender is destroyed after the mutex is free.
  std::optional<OutboundSender> previous;
  {
    std::lock_guard lock(impl_->mutex);
    out.generation = ++impl_->generation;
    previous = std::exchange(impl_->sender, std::move(sender));
    impl_->sender_generation = out.generation;
    out.first_messages.reserve(impl_->apps.size());
    for (const auto& [name, entry] : impl_->apps) {
      out.first_messages.push_back({name, entry.first_message});
    }
  }
  return out;
}

void PluginHub::clear_sender(std::uint64_t generation) {
  // Declared before the lock guard and so destroyed after it, which lets the sender go with the
  // mutex already released.
  std::optional<OutboundSender> cleared;
  std::lock_guard lock(impl_->mutex);
  // A connection may end after its successor has started. If the first got generation 1 and the
  // second 2, a late clear_sender(1) finds 2 and leaves the newer sender alone.
  if (impl_->sender && impl_->sender_generation == generation) {
    cleared = std::exchange(impl_->sender, std::nullopt);
  }
}

void PluginHub::route_host_line(std::string_view app, std::string line) {
  std::optional<rt::TrySend> outcome;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->apps.find(app);
    // try_send does not wait, so it may run under the lock, and an app that reads slowly loses
    // lines instead of holding up the others.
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
  // The lambda captures nothing on purpose: arguments are kept in the coroutine's frame, whereas
  // captures would live in `body`, which is gone once this function returns.
  auto body = [](std::shared_ptr<PluginHub> hub, std::string app,
                 std::chrono::steady_clock::duration delay) -> boost::asio::awaitable<void> {
    co_await rt::sleep_for(delay);
    std::optional<OutboundSender> sender;
    std::string line;
    {
      // App and sender are looked up only after the delay, as either may have changed meanwhile.
      // If one is missing the task ends; an app still registered is announced again through the
      // next set_sender.
      std::lock_guard lock(hub->impl_->mutex);
      auto it = hub->impl_->apps.find(app);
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
    // Taking the signal out makes it fire once; deliveries on later connections find it empty. It
    // is sent below, after the lock is released.
    announced = std::exchange(it->second.announced, std::nullopt);
  }
  if (announced) announced->send(Announced{});
}

std::optional<std::pair<OutboundSender, std::uint64_t>> PluginHub::current_sender() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->sender) return std::nullopt;
  // Copied as a pair under one lock, so the generation belongs to this sender. Another may be
  // installed as soon as this returns.
  return std::pair{*impl_->sender, impl_->sender_generation};
}

PluginRegistration::PluginRegistration(std::string app, std::shared_ptr<PluginHub> hub)
    : app_(std::move(app)), hub_(std::move(hub)) {}

PluginRegistration& PluginRegistration::operator=(PluginRegistration&& other) noexcept {
  if (this != &other) {
    // The app held so far is detached before the new one is taken over. The moved-from
    // registration is left with a null hub, so its destructor detaches nothing.
    release();
    app_ = std::move(other.app_);
    hub_ = std::move(other.hub_);
  }
  return *this;
}

PluginRegistration::~PluginRegistration() { release(); }

void PluginRegistration::release() {
  if (hub_) hub_->detach(app_);
  // Makes a second release do nothing.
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
  // Sends one after another. A message that is not delivered leaves its app unannounced, and the
  // loop goes on with the next.
  for (auto& m : first_messages) {
    const bool delivered = co_await send_plugin_frame(sender, m.app, std::move(m.line));
    if (delivered) hub->mark_announced(m.app);
  }
}

}  // namespace qel::agent
