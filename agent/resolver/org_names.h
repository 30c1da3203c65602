// The organisation-name lookup: resolver states of the organisation's other projects and of
// its public zone, asked of the server, shared by every concurrent question for the same key
// and kept for a few seconds in a bounded cache.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "agent/resolver/resolver_state.h"
#include "agent/resolver/resolver_store.h"
#include "rt/result.h"
#include "rt/watch.h"

namespace qel::agent {

enum class [[nodiscard]] OrgLookupError {
  NotFound,   // the server answered NOT_FOUND
  Transient,  // every other failure: never cached
};

using SharedSnapshot = std::shared_ptr<const ResolverSnapshot>;
using OrgLookupResult = Expected<SharedSnapshot, OrgLookupError>;
using OrgStateResult = Expected<ResolverState, OrgLookupError>;

// Asks the server for the state behind (project, name); an empty project is the public zone.
// Abandoning the awaitable (destroying or cancelling it) abandons the call.
using OrgNameResolver =
    std::function<boost::asio::awaitable<OrgStateResult>(std::string project, std::string name)>;

// Compared byte for byte: no case folding.
struct OrgNameKey {
  std::string project;
  std::string name;
  friend bool operator==(const OrgNameKey&, const OrgNameKey&) = default;
};

// A key borrowed from the question being answered: probes without copying it.
struct OrgNameKeyView {
  std::string_view project;
  std::string_view name;
};

struct OrgNameKeyHash {
  using is_transparent = void;
  std::size_t operator()(const OrgNameKey& k) const noexcept { return (*this)(OrgNameKeyView{k.project, k.name}); }
  std::size_t operator()(const OrgNameKeyView& k) const noexcept;
};

struct OrgNameKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.project == b.project && a.name == b.name;
  }
};

struct OrgNameLimits {
  std::chrono::steady_clock::duration found = std::chrono::seconds(5);      // found entries
  std::chrono::steady_clock::duration not_found = std::chrono::seconds(1);  // NotFound entries
  std::chrono::steady_clock::duration call = std::chrono::seconds(3);  // the leader's call
  std::size_t capacity = 512;  // trimmed back to this when a store goes past it
  // Server calls under way at once; a lookup that would need one more fails as Transient at
  // once, without a call, as a failed lookup does.
  std::size_t max_calls = 64;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The cache and the lookups in flight, behind one mutex ("org names") that no caller holds
// across a wait. Thread-safe.
class OrgNameCache {
 public:
  // The in-flight value: none while the leader works, then its result.
  using Flight = std::optional<OrgLookupResult>;

  struct Cached {
    OrgLookupResult result;
  };
  struct Join {
    rt::WatchReceiver<Flight> receiver;  // positioned before the leader's result
  };
  struct Lead {
    // Dropping it without publishing (an abandoned leader) closes the flight: its waiters get
    // Transient and the next probe leads again.
    std::shared_ptr<rt::WatchSender<Flight>> sender;
    // Holds one of the server calls allowed at once, until dropped.
    std::shared_ptr<void> call;
  };
  using Probe = std::variant<Cached, Join, Lead>;

  explicit OrgNameCache(OrgNameLimits limits = {},
                        MonotonicClock clock = std::chrono::steady_clock::now);

  // An unexpired entry (which counts as a use), else the open flight of the key, else a new
  // flight that the caller leads; Cached with Transient when as many calls as allowed are
  // under way.
  Probe get(const OrgNameKey& key);
  // An unexpired entry (which counts as a use, as with get), else none: nothing else changes.
  std::optional<OrgLookupResult> cached(const OrgNameKeyView& key);
  // Ends the key's flight and stores a found or NotFound result (Transient is not stored).
  // Past the capacity, expired entries go first, then the least recently used.
  void put(const OrgNameKey& key, const OrgLookupResult& result);

  std::size_t size() const;
  bool contains(const OrgNameKey& key) const;

 private:
  struct Entry {
    OrgLookupResult outcome;
    std::uint64_t last_used = 0;
    std::chrono::steady_clock::time_point expires_at;
  };
  // A flight is open while its leader holds the sender; joiners subscribe through it.
  using InFlight = std::weak_ptr<rt::WatchSender<Flight>>;

  OrgNameLimits limits_;
  MonotonicClock clock_;
  mutable std::mutex mu_;  // "org names"
  std::unordered_map<OrgNameKey, Entry, OrgNameKeyHash, OrgNameKeyEqual> entries_;
  std::unordered_map<OrgNameKey, InFlight, OrgNameKeyHash, OrgNameKeyEqual> in_flight_;
  std::uint64_t counter_ = 0;
  std::size_t calls_ = 0;  // server calls under way
};

class OrgNames {
 public:
  explicit OrgNames(OrgNameResolver resolver, OrgNameLimits limits = {},
                    MonotonicClock clock = std::chrono::steady_clock::now);

  // The state behind (project, name) as a shared snapshot, from the cache, from a call already
  // under way for the same key, or from a new server call bounded by the call limit (which
  // gives Transient and the debug event "org name lookup timed out"; the call is abandoned and
  // ends). A key that is not valid UTF-8 cannot be sent in the request: NotFound, no call.
  boost::asio::awaitable<OrgLookupResult> lookup(std::string project, std::string name);
  // The result when it is known without waiting: NotFound for a key that is not valid UTF-8, a
  // cached result; none when a lookup must wait.
  std::optional<OrgLookupResult> lookup_now(const OrgNameKeyView& key);

  const OrgNameCache& cache() const { return cache_; }

 private:
  OrgNameResolver resolver_;
  OrgNameLimits limits_;
  OrgNameCache cache_;
};

}  // namespace qel::agent
