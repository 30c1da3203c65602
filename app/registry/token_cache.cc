/*
 * Keeps bearer tokens in one mutex-guarded map and hands them back while they are unexpired. A
 * store splits the scope into keys and stamps each entry with the same expiry; a lookup derives
 * one scope from the request's method and path and falls back to the empty key. Time comes from
 * one clock function in both directions, so expiries and checks are comparable.
 */
#include "app/registry/token_cache.h"

#include <algorithm>

#include "app/registry/paths.h"
#include "rt/utf8.h"

namespace qel::app {

std::vector<std::string> token_cache_keys(const std::optional<std::string>& scope) {
  if (!scope) return {""};
  constexpr std::string_view kRepository = "repository:";
  const std::string_view text = *scope;
  if (!text.starts_with(kRepository)) return {*scope};
  const std::string_view remainder = text.substr(kRepository.size());
  // The last colon separates the actions, because a name may hold colons itself:
  // "repository:host:5000/app:pull" has the name "host:5000/app". With no second colon, as in
  // "repository:app", the whole scope is the key.
  const auto colon = remainder.rfind(':');
  if (colon == std::string_view::npos) return {*scope};
  const std::string_view name = remainder.substr(0, colon);
  std::string_view actions = remainder.substr(colon + 1);
  std::vector<std::string> keys;
  for (;;) {
    const auto comma = actions.find(',');
    const std::string_view action = rt::trim_unicode_whitespace(actions.substr(0, comma));
    if (!action.empty()) {
      std::string key(kRepository);
      key += name;
      key += ':';
      key += action;
      keys.push_back(std::move(key));
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would leave the text as
    // it was and repeat the last action forever.
    if (comma == std::string_view::npos) break;
    actions.remove_prefix(comma + 1);
  }
  // Reached when each action is blank, as in "repository:app:,"; the whole scope then keeps the
  // result non-empty.
  if (keys.empty()) keys.push_back(*scope);
  return keys;
}

std::chrono::seconds token_lifetime(std::optional<std::uint64_t> expires_in) {
  if (!expires_in) return std::chrono::seconds(50);
  // Clamped first so the conversion to the signed count cannot overflow.
  const std::uint64_t max = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  // The floor of 60 also keeps the subtraction below from wrapping: 0 and 30 both give 50 seconds,
  // while 300 gives 290.
  const std::uint64_t secs = std::min(std::max<std::uint64_t>(*expires_in, 60), max);
  return std::chrono::seconds(static_cast<std::int64_t>(secs - 10));
}

TokenCache::TokenCache(SteadyNow now) : now_(std::move(now)) {}

std::chrono::steady_clock::time_point TokenCache::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

std::optional<std::string> TokenCache::lookup(std::string_view method,
                                              std::string_view path) const {
  const auto scope = registry_scope_for_path(method, path);
  if (!scope) return std::nullopt;
  // The clock is read before the lock is taken, so a replaced clock function does not run under
  // the mutex.
  const auto at = now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(*scope);
  if (it == entries_.end()) it = entries_.find(std::string_view());
  if (it == entries_.end() || it->second.expires_at <= at) return std::nullopt;
  return it->second.token;
}

void TokenCache::store(const std::optional<std::string>& scope, const std::string& token,
                       std::chrono::seconds lifetime) {
  using Clock = std::chrono::steady_clock;
  const auto at = now();
  // Whole seconds left before the clock's largest instant, computed without overflow.
  const auto ticks = at.time_since_epoch().count();
  const auto max_ticks = Clock::duration::max().count();
  const auto ticks_per_second =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  // For a clock at or past its epoch, a largest tick of 10500, a present tick of 2000 and 1000
  // ticks per second leave room for 8 seconds: a lifetime of 7 is added, 8 or more is pinned to
  // the maximum. Before the epoch the subtraction itself would overflow, so the full range is used
  // instead.
  const auto room = (ticks >= 0 ? max_ticks - ticks : max_ticks) / ticks_per_second;
  const Clock::time_point expires_at =
      lifetime.count() >= room ? Clock::time_point::max()
                               : at + std::chrono::duration_cast<Clock::duration>(lifetime);
  const auto keys = token_cache_keys(scope);
  std::lock_guard lock(mutex_);
  // One lock spans the loop, so a lookup sees the new token under all keys of the scope or under
  // none.
  for (const auto& key : keys) entries_.insert_or_assign(key, CachedToken{token, expires_at});
}

}  // namespace qel::app
