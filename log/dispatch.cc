#include "log/dispatch.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace qel::log {
namespace {

std::atomic<Dispatch*> g_current{nullptr};
std::atomic<std::uint64_t> g_next_id{1};

std::mutex g_install_mutex;
// The installed logger, never destroyed: exit runs the static destructors while threads that
// a forced exit left running (the blocking pool's, terminal readers) may still log through
// g_current. A heap object reachable from here is no leak to the leak checker.
std::shared_ptr<Dispatch>* g_installed = nullptr;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Per-thread memo of the filter masks per target. Keyed by the dispatch's unique id, so a
// replaced dispatch (even one at the same address) never serves stale masks.
struct MaskCache {
  static constexpr std::size_t kMaxEntries = 512;
  std::uint64_t dispatch_id = 0;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> masks;
  // The last target looked up: the check before an event and its delivery ask for the same
  // one, and a compare is cheaper than hashing.
  std::string last_target;
  std::uint32_t last_mask = 0;
  bool has_last = false;
};
thread_local MaskCache t_cache;

std::uint32_t level_bits(LogLevel level) { return 0x01010101u << static_cast<int>(level); }

}  // namespace

Dispatch::Dispatch() : id_(g_next_id.fetch_add(1)) {}

void Dispatch::add_layer(Filter filter, std::shared_ptr<Layer> layer) {
  if (layers_.size() == kMaxLayers) std::abort();  // a programming error
  if (const auto max = filter.max_level()) {
    max_level_ = std::max(max_level_, static_cast<int>(*max));
  }
  layers_.emplace_back(std::move(filter), std::move(layer));
}

std::uint32_t Dispatch::masks_for(std::string_view target) const {
  MaskCache& cache = t_cache;
  if (cache.dispatch_id != id_) {
    cache.masks.clear();
    cache.has_last = false;
    cache.dispatch_id = id_;
  }
  if (cache.has_last && cache.last_target == target) return cache.last_mask;
  const auto remember = [&](std::uint32_t mask) {
    cache.last_target.assign(target);
    cache.last_mask = mask;
    cache.has_last = true;
    return mask;
  };
  if (const auto it = cache.masks.find(target); it != cache.masks.end()) {
    return remember(it->second);
  }
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    if (const auto level = layers_[i].first.level_for(target)) {
      for (int l = 0; l <= static_cast<int>(*level); ++l) mask |= 1u << (8 * i + l);
    }
  }
  // Targets are nearly always literals; the bound only guards against generated ones.
  if (cache.masks.size() >= MaskCache::kMaxEntries) cache.masks.clear();
  cache.masks.emplace(std::string(target), mask);
  return remember(mask);
}

bool Dispatch::enabled(std::string_view target, LogLevel level) const {
  if (static_cast<int>(level) > max_level_) return false;
  return (masks_for(target) & level_bits(level)) != 0;
}

void Dispatch::emit(const Event& event) const {
  const std::uint32_t mask = masks_for(event.target);
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    if (mask & (1u << (8 * i + static_cast<int>(event.level)))) {
      try {
        layers_[i].second->on_event(event);
      } catch (...) {
        // A layer that cannot record an event (out of memory) loses it; logging never throws.
      }
    }
  }
}

std::optional<LogLevel> Dispatch::max_level() const {
  if (max_level_ < 0) return std::nullopt;
  return LogLevel(max_level_);
}

Result<void> set_global_default(std::shared_ptr<Dispatch> dispatch) {
  std::lock_guard lock(g_install_mutex);
  if (g_installed) return fail("a global default logger has already been set");
  g_installed = new std::shared_ptr<Dispatch>(std::move(dispatch));
  g_current.store(g_installed->get(), std::memory_order_release);
  return {};
}

ScopedDispatch::ScopedDispatch(std::shared_ptr<Dispatch> dispatch)
    : dispatch_(std::move(dispatch)),
      previous_(g_current.exchange(dispatch_.get(), std::memory_order_acq_rel)) {}

ScopedDispatch::~ScopedDispatch() { g_current.store(previous_, std::memory_order_release); }

bool enabled(std::string_view target, LogLevel level) {
  const Dispatch* d = g_current.load(std::memory_order_acquire);
  return d != nullptr && d->enabled(target, level);
}

void emit(std::string_view target, LogLevel level, std::string_view message,
          std::initializer_list<Field> fields) {
  const Dispatch* d = g_current.load(std::memory_order_acquire);
  if (d == nullptr) return;
  d->emit(Event{target, level, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace qel::log
