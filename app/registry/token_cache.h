// Bearer tokens a registry client fetched, by token scope, until shortly before they expire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::app {

// The steady clock (never adjusted), replaceable in tests.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct CachedToken {
  std::string token{};
  std::chrono::steady_clock::time_point expires_at{};
};

// The keys a token of that scope is stored under: one "repository:{name}:{action}" per
// action of a repository scope ("repository:a:b:pull,push" gives "repository:a:b:pull" and
// "repository:a:b:push"), the scope itself for any other, "" for none. Never empty.
std::vector<std::string> token_cache_keys(const std::optional<std::string>& scope);

// How long a fetched token is used: `expires_in` (at least 60) less 10 seconds, or 50
// seconds when the endpoint states none.
std::chrono::seconds token_lifetime(std::optional<std::uint64_t> expires_in);

// Thread-safe. Its lock is held only for the map operation, never across a request. Entries
// are only added or replaced.
class TokenCache {
 public:
  explicit TokenCache(SteadyNow now = {});

  // The unexpired token for the request's scope (`registry_scope_for_path`), else, when that
  // scope has no entry at all, the unexpired token stored without a scope. Nothing for a
  // request without a scope.
  std::optional<std::string> lookup(std::string_view method, std::string_view path) const;

  // Stores the token under every key of the scope, replacing earlier entries. A lifetime
  // beyond what the clock can represent never expires.
  void store(const std::optional<std::string>& scope, const std::string& token,
             std::chrono::seconds lifetime);

 private:
  std::chrono::steady_clock::time_point now() const;

  SteadyNow now_;
  mutable std::mutex mutex_;
  std::map<std::string, CachedToken, std::less<>> entries_;
};

}  // namespace qel::app
