/*
 * Turns a pushed state into an immutable snapshot and keeps the latest one for readers. apply
 * builds the snapshot and its index before taking the lock, swaps the pointer under it and then
 * publishes the zones on a watch channel; readers copy the shared pointer and may go on using
 * their snapshot after it is replaced. The same watch wakes wait_current, on which internal_zone
 * rests. The JSON form of the zones is written and read here too.
 */
#include "agent/resolver/resolver_store.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "rt/json/parse.h"

namespace qel::agent {

namespace asio = boost::asio;

ResolverSnapshot ResolverSnapshot::from_state(ResolverState state) {
  ResolverSnapshot snap;
  snap.project = std::move(state.project);
  snap.suffix = std::move(state.suffix);
  snap.org_code = std::move(state.org_code);
  snap.public_base_domain = std::move(state.public_base_domain);
  snap.revision = state.revision;
  if (state.serve_public_zone && !snap.org_code.empty() && !snap.public_base_domain.empty())
    snap.public_zone = snap.org_code + "." + snap.public_base_domain;
  snap.pools.reserve(state.pools.size());
  for (auto& p : state.pools) {
    SnapshotPool pool;
    // Copied, not moved: `p.pool` is needed again for `pool.name` below.
    pool.service_names.push_back(p.pool);
    for (auto& s : p.service_names) {
      if (std::ranges::find(pool.service_names, s) == pool.service_names.end())
        pool.service_names.push_back(std::move(s));
    }
    pool.name = std::move(p.pool);
    for (auto& e : p.endpoints) {
      // A port beyond 16 bits becomes 0 instead of being cut down: a plain cast would turn 65616
      // into 80.
      SnapshotEndpoint ep{.name = std::move(e.name),
                          .protocol = std::move(e.protocol),
                          .declared_protocol = std::move(e.declared_protocol),
                          .expose = std::move(e.expose),
                          .app = std::move(e.app),
                          .service_name = std::nullopt,
                          .port = e.port < 65536 ? static_cast<std::uint16_t>(e.port) : std::uint16_t{0}};
      if (e.service_name && !e.service_name->empty()) ep.service_name = std::move(e.service_name);
      pool.endpoints.push_back(std::move(ep));
    }
    pool.members = std::move(p.members);
    pool.serve_primary = p.serve_primary;
    snap.pools.push_back(std::move(pool));
  }
  // Comes last because the index is computed from the finished fields, public_zone and the service
  // names without repeats among them. It refers to pools and members by position, so their order
  // must not change afterwards.
  snap.index = std::make_shared<const SnapshotIndex>(SnapshotIndex::of(snap));
  return snap;
}

std::string zones_to_json(const Zones& zones) {
  nlohmann::ordered_json j;
  j["internal"] = zones.internal;
  // Wrapping the text in a JSON value gives both branches one type; an absent zone is written as
  // null, not left out.
  j["public"] = zones.public_zone ? nlohmann::ordered_json(*zones.public_zone) : nullptr;
  return j.dump();
}

bool json_decode(json::Reader& r, Zones& out) {
  // Both elements in the array form; in the object form "public" may be missing.
  static constexpr auto object = json::record<Zones>(
      "Zones", json::field("internal", &Zones::internal, {.required = true}),
      json::field("public", &Zones::public_zone));
  static constexpr auto array = json::record<Zones>(
      "Zones", json::field("internal", &Zones::internal, {.required = true}),
      json::field("public", &Zones::public_zone, {.required = true}));
  return json::decode_record(r, out, r.peek() == json::Token::array ? array : object);
}

Result<Zones> zones_from_json(std::string_view text) { return json::parse<Zones>(text); }

// What all copies of a handle share. The watch starts with an empty value, which stands for no
// state applied yet.
struct ResolverStore::Shared {
  Shared() : zones(rt::watch_channel<std::optional<Zones>>(std::nullopt).first) {}
  mutable std::mutex mu;  // "resolver store": guards `snapshot` only
  std::shared_ptr<const ResolverSnapshot> snapshot;
  // Also the wake-up of wait_current: every successful apply publishes on it.
  rt::WatchSender<std::optional<Zones>> zones;
};

ResolverStore::ResolverStore() : s_(std::make_shared<Shared>()) {}

ResolverStore::Applied ResolverStore::apply(ResolverState state) {
  auto snap = std::make_shared<const ResolverSnapshot>(ResolverSnapshot::from_state(std::move(state)));
  // Read from `snap` before the swap below moves it away.
  Zones zones{.internal = snap->project + "." + snap->suffix, .public_zone = snap->public_zone};
  // The replaced snapshot is released after the lock, here: a large one is freed by the push
  // that replaced it, not under the lock every question takes.
  std::shared_ptr<const ResolverSnapshot> replaced;
  {
    // After revision 7 of a project, a push of 6 is stale while another 7 is accepted. A different
    // project is accepted with any revision, as the revisions of two projects are not compared.
    std::lock_guard lock(s_->mu);
    if (s_->snapshot && s_->snapshot->project == snap->project &&
        snap->revision < s_->snapshot->revision)
      return Applied::stale;
    replaced = std::exchange(s_->snapshot, std::move(snap));
  }
  // Sent once the snapshot is in place, so that a waiter woken by it finds the snapshot with
  // current().
  s_->zones.send(std::move(zones));
  return Applied::yes;
}

rt::WatchReceiver<std::optional<Zones>> ResolverStore::subscribe() const {
  return s_->zones.subscribe();
}

std::shared_ptr<const ResolverSnapshot> ResolverStore::current() const {
  std::lock_guard lock(s_->mu);
  return s_->snapshot;
}

std::optional<SnapshotPool> ResolverStore::pool(std::string_view name) const {
  // The lock is held just for copying the pointer; the search runs on this reader's own reference,
  // and the pool found is returned as a copy.
  auto snap = current();
  if (!snap) return std::nullopt;
  for (const auto& p : snap->pools) {
    if (std::ranges::find(p.service_names, name) != p.service_names.end()) return p;
  }
  return std::nullopt;
}

asio::awaitable<std::shared_ptr<const ResolverSnapshot>> ResolverStore::wait_current(
    std::chrono::steady_clock::duration timeout) const {
  using namespace asio::experimental::awaitable_operators;
  // Fixed once, so that going round the loop again does not lengthen the total wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Subscribing before reading means an apply in between is seen as a change.
    auto rx = s_->zones.subscribe();
    if (auto snap = current()) co_return snap;
    timer.expires_at(deadline);
    auto woke = co_await (rx.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 is the timer: time is up, and a last read returns the snapshot if one has arrived,
    // else null. After index 0 the loop reads again.
    if (woke.index() == 1) co_return current();
  }
}

asio::awaitable<Result<std::string>> ResolverStore::internal_zone(
    std::chrono::steady_clock::duration timeout) const {
  auto snap = co_await wait_current(timeout);
  if (!snap) co_return fail("internal zone unknown: no resolver state pushed to this node yet");
  co_return snap->suffix;
}

}  // namespace qel::agent
