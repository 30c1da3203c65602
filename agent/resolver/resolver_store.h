// The resolver store: the latest resolver state pushed for the node's own project, as a shared
// immutable snapshot, with a watch of the zones it puts the node's DNS in charge of.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/resolver/resolver_state.h"
#include "agent/resolver/snapshot_index.h"
#include "rt/result.h"
#include "rt/watch.h"

namespace qel::json {
class Reader;
}

namespace qel::agent {

struct SnapshotEndpoint {
  std::string name;
  std::string protocol;
  std::string declared_protocol;
  std::string expose;
  std::string app;
  std::optional<std::string> service_name;  // absent when pushed absent or empty
  std::uint16_t port = 0;                    // 0 when the pushed port was 65536 or more
};

struct SnapshotPool {
  std::string name;
  std::vector<SnapshotEndpoint> endpoints;
  std::vector<ResolverMember> members;
  // The pool's own name first, then each pushed service name not already listed.
  std::vector<std::string> service_names;
  bool serve_primary = false;
};

struct ResolverSnapshot {
  std::string project;
  std::string suffix;
  std::string org_code;
  std::string public_base_domain;
  std::vector<SnapshotPool> pools;
  // "<org_code>.<public_base_domain>" when the public zone is served and both parts are set.
  std::optional<std::string> public_zone;
  std::uint64_t revision = 0;
  // What the answers need, prepared from the fields above when the snapshot is made.
  std::shared_ptr<const SnapshotIndex> index;

  // Also builds the index: the cost of a large state is paid here, once, not per question.
  static ResolverSnapshot from_state(ResolverState state);
};

// The zones the node's DNS sends to the internal resolver.
struct Zones {
  std::string internal;                     // "<project>.<suffix>"
  std::optional<std::string> public_zone;   // "public" in the JSON form

  friend bool operator==(const Zones&, const Zones&) = default;
};

// {"internal": ..., "public": ... or null}, keys in that order.
std::string zones_to_json(const Zones& zones);
// Keys in any order, unknown keys ignored, a missing or null "public" is absent; a missing
// "internal" or a repeated key fails; a two-element array (internal, public) is accepted.
// Errors name the first problem and end with " at line L column C".
Result<Zones> zones_from_json(std::string_view text);
// The same rules for a zones value inside a larger document.
bool json_decode(json::Reader& r, Zones& out);

// A handle, cheap to copy; all copies share one store. Every operation is thread-safe.
class ResolverStore {
 public:
  ResolverStore();

  enum class Applied { yes, stale };
  // Makes the state current, unless it is stale (same project, lower revision): then nothing
  // changes. Each success publishes the zones, even unchanged ones. The zones are published as
  // pushed, whatever their text: their reader checks what it hands to the node's DNS.
  Applied apply(ResolverState state);
  // A receiver positioned at the current zones: it reports a change at the next apply.
  rt::WatchReceiver<std::optional<Zones>> subscribe() const;
  std::shared_ptr<const ResolverSnapshot> current() const;
  // The first pool, in pushed order, whose service names hold `name` (byte-wise).
  std::optional<SnapshotPool> pool(std::string_view name) const;
  // The current snapshot as soon as there is one; at the deadline whatever is current.
  boost::asio::awaitable<std::shared_ptr<const ResolverSnapshot>> wait_current(
      std::chrono::steady_clock::duration timeout) const;
  // The suffix of the snapshot, waiting up to `timeout` (30 s in the agent) for the first.
  boost::asio::awaitable<Result<std::string>> internal_zone(
      std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace qel::agent
