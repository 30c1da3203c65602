// Records the log events a test provokes, as "<level> <target> <message> name=value ..." lines
// and as structured events.
//
//   test::LogRecorder logs("qel_agent=debug");
//   ... code under test ...
//   EXPECT_EQ(logs.take(), (std::vector<std::string>{"debug qel_agent::x something n=1"}));
//   ASSERT_TRUE(logs.wait_for("connect failed; retrying"));
//   EXPECT_EQ(logs.find("connect failed; retrying")->fields["code"], "Unavailable");
//
// Install it before the threads that emit start, and let it go after they have stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/dispatch.h"

namespace qel::test {

struct LoggedEvent {
  std::string target;
  log::LogLevel level;
  std::string message;
  std::map<std::string, std::string> fields;  // values as the console shows them
};

class LogRecorder {
 public:
  explicit LogRecorder(std::string_view filter = "debug")
      : layer_(std::make_shared<Layer>()), scope_(dispatch(filter, layer_)) {}

  // The lines recorded since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(layer_->mutex);
    return std::exchange(layer_->lines, {});
  }

  // Every event recorded, in order (take() does not clear them).
  std::vector<LoggedEvent> events() const {
    std::lock_guard lock(layer_->mutex);
    return layer_->events;
  }
  // The messages in order, of the targets that begin with `target`.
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
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(layer_->mutex);
    return layer_->changed.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& e : layer_->events) seen += e.message == message;
      return seen >= n;
    });
  }

 private:
  struct Layer : log::Layer {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<LoggedEvent> events;
    void on_event(const log::Event& e) override {
      std::string line = std::string(log::level_name(e.level)) + " " + std::string(e.target) +
                         " " + std::string(e.message);
      LoggedEvent event{std::string(e.target), e.level, std::string(e.message), {}};
      for (const auto& f : e.fields) {
        line += " " + std::string(f.name) + "=" + f.value.to_text();
        event.fields[std::string(f.name)] = f.value.to_text();
      }
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
      events.push_back(std::move(event));
      changed.notify_all();
    }
  };

  static std::shared_ptr<log::Dispatch> dispatch(std::string_view filter,
                                                 std::shared_ptr<Layer> layer) {
    auto d = std::make_shared<log::Dispatch>();
    d->add_layer(*log::parse_filter(filter), std::move(layer));
    return d;
  }

  std::shared_ptr<Layer> layer_;
  log::ScopedDispatch scope_;
};

}  // namespace qel::test
