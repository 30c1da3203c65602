// Records the log events a test provokes, as "<level> <target> <message> name=value ..." lines.
//
//   test::LogRecorder logs("qel_agent=debug");
//   ... code under test ...
//   EXPECT_EQ(logs.take(), (std::vector<std::string>{"debug qel_agent::x something n=1"}));
//
// Install it before the threads that emit start, and let it go after they have stopped.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/dispatch.h"

namespace qel::test {

class LogRecorder {
 public:
  explicit LogRecorder(std::string_view filter)
      : layer_(std::make_shared<Layer>()), scope_(dispatch(filter, layer_)) {}

  // The lines recorded since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(layer_->mutex);
    return std::exchange(layer_->lines, {});
  }

 private:
  struct Layer : log::Layer {
    std::mutex mutex;
    std::vector<std::string> lines;
    void on_event(const log::Event& e) override {
      std::string line = std::string(log::level_name(e.level)) + " " + std::string(e.target) +
                         " " + std::string(e.message);
      for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + f.value.to_text();
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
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
