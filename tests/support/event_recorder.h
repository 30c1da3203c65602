// A logging layer that keeps every event it is offered as one line of text, for tests of what
// the agent logs. Install it with `EventRecorder::install`, which keeps it current while the
// returned scope lives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/dispatch.h"

namespace qel::test {

class EventRecorder : public log::Layer {
 public:
  // Called after each event is recorded, on the emitting thread; must not log.
  using Hook = std::function<void(const log::Event&)>;

  // "LEVEL message name=value ...", the level in upper case ("WARN").
  void on_event(const log::Event& event) override {
    std::string line = std::string(level_name(event.level)) + " " + std::string(event.message);
    for (const auto& f : event.fields) line += " " + std::string(f.name) + "=" + f.value.to_text();
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    if (hook_) hook_(event);
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Makes a recorder with `filter` (such as "off,qel_agent=info") the current logger until
  // the returned scope ends. Set `hook` before events arrive.
  static std::pair<std::shared_ptr<EventRecorder>, std::unique_ptr<log::ScopedDispatch>> install(
      std::string_view filter, Hook hook = {}) {
    auto recorder = std::make_shared<EventRecorder>();
    recorder->hook_ = std::move(hook);
    auto dispatch = std::make_shared<log::Dispatch>();
    dispatch->add_layer(*log::parse_filter(filter), recorder);
    return {recorder, std::make_unique<log::ScopedDispatch>(dispatch)};
  }

 private:
  static std::string_view level_name(log::LogLevel level) {
    switch (level) {
      case log::LogLevel::Error: return "ERROR";
      case log::LogLevel::Warn: return "WARN";
      case log::LogLevel::Info: return "INFO";
      case log::LogLevel::Debug: return "DEBUG";
      case log::LogLevel::Trace: return "TRACE";
    }
    return "?";
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  Hook hook_;
};

}  // namespace qel::test
