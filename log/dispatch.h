// The process-wide logger: layers, each behind its own filter.
//
//   auto dispatch = std::make_shared<Dispatch>();
//   dispatch->add_layer(std::move(filter), std::make_shared<ConsoleLayer>(...));
//   set_global_default(dispatch);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "log/filter.h"
#include "log/log.h"
#include "rt/result.h"

namespace qel::log {

// A consumer of events. on_event runs on the emitting thread, concurrently from many threads;
// it must not throw and must not emit events itself.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const Event& event) = 0;
};

class Dispatch {
 public:
  static constexpr std::size_t kMaxLayers = 4;

  Dispatch();
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // Layers are offered each event in the order they were added. Add them all before the
  // dispatch is installed; afterwards it is read-only.
  void add_layer(Filter filter, std::shared_ptr<Layer> layer);

  bool enabled(std::string_view target, LogLevel level) const;
  // Offers the event to every layer whose filter passes it.
  void emit(const Event& event) const;
  // The most verbose level any layer's filter passes; empty when none passes anything.
  std::optional<LogLevel> max_level() const;

 private:
  // Bit (8 * layer + level) is set when that layer's filter passes the level for the target.
  std::uint32_t masks_for(std::string_view target) const;

  std::uint64_t id_;
  int max_level_ = -1;
  std::vector<std::pair<Filter, std::shared_ptr<Layer>>> layers_;
};

// Installs the process-wide logger, kept to the very end of the process: exit does not destroy
// it. Fails when one is already installed (the first stays).
Result<void> set_global_default(std::shared_ptr<Dispatch> dispatch);

// For tests: makes `dispatch` the current logger while the object lives, then restores the
// previous one. Not for use while other threads emit.
class ScopedDispatch {
 public:
  explicit ScopedDispatch(std::shared_ptr<Dispatch> dispatch);
  ~ScopedDispatch();
  ScopedDispatch(const ScopedDispatch&) = delete;
  ScopedDispatch& operator=(const ScopedDispatch&) = delete;

 private:
  std::shared_ptr<Dispatch> dispatch_;
  Dispatch* previous_;
};

}  // namespace qel::log
