// Records log events for assertions. Install it with log::ScopedDispatch before any thread
// that emits starts, and keep it until they have stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/dispatch.h"
#include "log/filter.h"

namespace qel::test {

struct LoggedEvent {
  std::string target;
  log::LogLevel level;
  std::string message;
  std::map<std::string, std::string> fields;  // values as the console shows them
};

class LogRecorder : public log::Layer {
 public:
  void on_event(const log::Event& e) override {
    LoggedEvent ev{std::string(e.target), e.level, std::string(e.message), {}};
    for (const auto& f : e.fields) ev.fields[std::string(f.name)] = f.value.to_text();
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
    cv_.notify_all();
  }

  std::vector<LoggedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Messages in order, of one target prefix (all when empty).
  std::vector<std::string> messages(std::string_view target = {}) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.target.starts_with(target)) out.push_back(e.message);
    }
    return out;
  }
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.message == message;
    return n;
  }
  // The first event with this message.
  std::optional<LoggedEvent> find(std::string_view message) const {
    for (auto& e : events()) {
      if (e.message == message) return e;
    }
    return std::nullopt;
  }
  // Waits until `n` events with this message were recorded.
  bool wait_for(std::string_view message, std::size_t n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) seen += e.message == message;
      return seen >= n;
    });
  }

  // A dispatch that passes every event of `filter` to `recorder`.
  static std::shared_ptr<log::Dispatch> dispatch_to(std::shared_ptr<LogRecorder> recorder,
                                                    std::string_view filter = "debug") {
    auto d = std::make_shared<log::Dispatch>();
    d->add_layer(*log::parse_filter(filter), std::move(recorder));
    return d;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LoggedEvent> events_;
};

// Installs a recorder for the life of the object.
struct ScopedLogRecorder {
  std::shared_ptr<LogRecorder> recorder = std::make_shared<LogRecorder>();
  log::ScopedDispatch scope{LogRecorder::dispatch_to(recorder)};
  LogRecorder* operator->() const { return recorder.get(); }
};

}  // namespace qel::test
