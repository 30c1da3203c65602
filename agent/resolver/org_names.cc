/*
 * Answers organisation-name questions from a short-lived cache and lets concurrent questions for
 * one key share a single server call. OrgNames::lookup asks the cache for a probe, which either
 * holds a result, joins a running flight or makes the caller its leader. The leader calls the
 * resolver under a time limit, stores the result with put and then publishes it to those who
 * joined. One mutex guards the entries, the flights and the call count, and it is released before
 * any wait.
 */
#include "agent/resolver/org_names.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "log/log.h"
#include "rt/utf8.h"

namespace qel::agent {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "qel_agent::org_names";
}

std::size_t OrgNameKeyHash::operator()(const OrgNameKeyView& k) const noexcept {
  auto h = std::hash<std::string_view>{}(k.project);
  // The name's hash is mixed with shifted copies of the project's, so the two parts are not
  // interchangeable: a plain XOR would give ("a", "b") and ("b", "a") the same value.
  return h ^ (std::hash<std::string_view>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

OrgNameCache::OrgNameCache(OrgNameLimits limits, MonotonicClock clock)
    : limits_(limits), clock_(std::move(clock)) {}

OrgNameCache::Probe OrgNameCache::get(const OrgNameKey& key) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  ++counter_;
  // An entry is already expired at the exact moment of `expires_at`. A NotFound stored at second
  // 10 with the default lifetime is served until just before second 11.
  if (auto it = entries_.find(key); it != entries_.end() && now < it->second.expires_at) {
    it->second.last_used = counter_;
    return Cached{it->second.outcome};
  }
  if (auto it = in_flight_.find(key); it != in_flight_.end()) {
    // The lock fails once the leader has dropped its sender; the probe then goes on and replaces
    // the dead flight with a new one.
    if (auto sender = it->second.lock()) return Join{sender->subscribe()};
  }
  // Checked after the join, so only new keys are turned away: with 64 calls running, a question
  // for one of those keys still joins its flight.
  if (calls_ >= limits_.max_calls) return Cached{std::unexpected(OrgLookupError::Transient)};
  auto sender = std::make_shared<rt::WatchSender<Flight>>(rt::watch_channel<Flight>(std::nullopt).first);
  in_flight_[key] = sender;
  ++calls_;
  // Released when the leader ends, however it ends (the cache outlives its lookups).
  std::shared_ptr<void> call(nullptr, [this](void*) {
    std::lock_guard lock(mu_);
    --calls_;
  });
  return Lead{std::move(sender), std::move(call)};
}

std::optional<OrgLookupResult> OrgNameCache::cached(const OrgNameKeyView& key) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now >= it->second.expires_at) return std::nullopt;
  it->second.last_used = ++counter_;
  return it->second.outcome;
}

void OrgNameCache::put(const OrgNameKey& key, const OrgLookupResult& result) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  // Done for a Transient result too, so that the next question for the key starts a new call.
  in_flight_.erase(key);
  if (!result && result.error() == OrgLookupError::Transient) return;
  auto lifetime = result ? limits_.found : limits_.not_found;
  ++counter_;
  entries_.insert_or_assign(key, Entry{result, counter_, now + lifetime});
  // The entry just stored has the highest use count, so while the capacity is above zero it is the
  // last that the loop below would pick. The linear scans run only on a store that goes past the
  // capacity.
  if (entries_.size() <= limits_.capacity) return;
  std::erase_if(entries_, [&](const auto& e) { return e.second.expires_at <= now; });
  while (entries_.size() > limits_.capacity) {
    auto oldest = std::ranges::min_element(
        entries_, [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
    entries_.erase(oldest);
  }
}

// Counts expired entries as well, since they stay until replaced or trimmed; contains likewise
// ignores expiry.
std::size_t OrgNameCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool OrgNameCache::contains(const OrgNameKey& key) const {
  std::lock_guard lock(mu_);
  return entries_.contains(key);
}

OrgNames::OrgNames(OrgNameResolver resolver, OrgNameLimits limits, MonotonicClock clock)
    : resolver_(std::move(resolver)), limits_(limits), cache_(limits, std::move(clock)) {}

std::optional<OrgLookupResult> OrgNames::lookup_now(const OrgNameKeyView& key) {
  // Protocol strings are UTF-8: such a key could never reach the server, nor be known there.
  if (!rt::is_valid_utf8(key.project) || !rt::is_valid_utf8(key.name))
    return std::unexpected(OrgLookupError::NotFound);
  return cache_.cached(key);
}

asio::awaitable<OrgLookupResult> OrgNames::lookup(std::string project, std::string name) {
  using namespace asio::experimental::awaitable_operators;
  if (!rt::is_valid_utf8(project) || !rt::is_valid_utf8(name))
    co_return std::unexpected(OrgLookupError::NotFound);
  OrgNameKey key{std::move(project), std::move(name)};
  auto probe = cache_.get(key);
  if (auto* cached = std::get_if<OrgNameCache::Cached>(&probe)) co_return cached->result;
  if (auto* join = std::get_if<OrgNameCache::Join>(&probe)) {
    // False: the leader went away without a result.
    if (!co_await join->receiver.changed()) co_return std::unexpected(OrgLookupError::Transient);
    auto flight = join->receiver.borrow_and_update();
    // Guards the dereference below, as a flight starts out with no value.
    if (!flight) co_return std::unexpected(OrgLookupError::Transient);
    co_return *flight;
  }
  // `lead` stays in the coroutine's frame, so its call slot is held until the lookup ends or is
  // abandoned.
  auto lead = std::get<OrgNameCache::Lead>(std::move(probe));
  auto sender = std::move(lead.sender);
  // When this coroutine is abandoned, the sender goes with it and the waiters are released;
  // nothing is stored.
  asio::steady_timer timer(co_await asio::this_coro::executor, limits_.call);
  // The resolver gets copies of the strings because `key` is needed again for the store and the
  // debug event.
  auto answered = co_await (resolver_(key.project, key.name) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  OrgLookupResult result = std::unexpected(OrgLookupError::Transient);
  if (answered.index() == 0) {
    auto& state = std::get<0>(answered);
    if (state) {
      result = std::make_shared<const ResolverSnapshot>(ResolverSnapshot::from_state(std::move(*state)));
    } else {
      result = std::unexpected(state.error());
    }
  } else {
    QEL_DEBUG(kTarget, "org name lookup timed out", {"project", key.project}, {"name", key.name});
  }
  // The store must come before the send. In the opposite order, a question arriving between the
  // two could join a flight whose result had already been sent.
  cache_.put(key, result);
  sender->send(result);
  co_return result;
}

}  // namespace qel::agent
