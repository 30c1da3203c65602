// The app library's client of the OCI distribution API: a base URL, a credential, and every
// registry request sent through `send`, which picks the authorization, answers one 401
// challenge (a bearer token or Basic) and turns 401 and 403 into errors that say what to do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "app/registry/challenge.h"
#include "app/registry/credential.h"
#include "app/registry/pull_event.h"
#include "app/registry/token_cache.h"
#include "http/http_client.h"
#include "rt/env.h"

namespace qel::app {

// The public registry's host. Its base URL can be redirected with
// QEL_GHCR_REGISTRY_BASE_URL, and its 403 answers get a hint about access tokens.
inline constexpr std::string_view kPublicRegistryHost = "ghcr.io";

struct RegistryOptions {
  // The HTTP client to send with (the agent's own; in tests one trusting their authority);
  // empty: one client shared by the whole process.
  std::shared_ptr<http::HttpClient> http{};
  // The environment (QEL_GHCR_REGISTRY_BASE_URL); empty: the process's.
  rt::EnvLookup env{};
  // The clock of the token cache; empty: the steady clock.
  SteadyNow now{};
  // Every request fails when connecting takes longer, or when less than `stall_floor` bytes a
  // second moved on average over a window of `stall_limit` (time paused for a slow reader
  // aside), so a silent or dripping registry cannot hold a caller for ever.
  std::chrono::milliseconds connect_limit = std::chrono::seconds(30);
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  std::uint64_t stall_floor = 1024;  // bytes a second
  // The largest blob a pull holds in memory (a chunked layer and its decoded payload; config
  // blobs have the smaller kMaxDocumentBytes): a larger declared or received body, or a
  // chunked layer declaring a larger decoded payload, fails before it is held. Payload layers
  // written out as they arrive are bounded by the disk alone.
  std::uint64_t max_blob_bytes = std::uint64_t{8} << 30;
};

// A manifest or image index as fetched.
struct FetchedManifest {
  std::string body{};
  // The "content-type" header; empty when absent or not plain text (tab, 0x20 to 0x7E).
  std::string content_type{};
  std::string digest{};  // sha256_digest of body
};

// Cheap to copy; copies share the token cache. Thread-safe: `send` may run on several tasks.
class RegistryClient {
 public:
  // The base URL is "{scheme}://{host}": "http" with `plain_http` or for a host whose name is
  // localhost, 127.0.0.1, ::1 or [::1] (any port), else "https"; for exactly
  // kPublicRegistryHost, QEL_GHCR_REGISTRY_BASE_URL (valid UTF-8, trailing "/" removed)
  // replaces it when set.
  static AppResult<RegistryClient> create(std::string_view host, RegistryCredential credential,
                                          bool plain_http, RegistryOptions options = {});
  static AppResult<RegistryClient> with_token(std::string_view host, std::string token,
                                              bool plain_http, RegistryOptions options = {});
  static AppResult<RegistryClient> with_basic(std::string_view host, std::string username,
                                              std::string password, bool plain_http,
                                              RegistryOptions options = {});
  static AppResult<RegistryClient> anonymous(std::string_view host, bool plain_http,
                                             RegistryOptions options = {});
  // Basic with copies of the pair when given, else anonymous.
  static AppResult<RegistryClient> with_optional_basic(
      std::string_view host, const std::optional<std::pair<std::string, std::string>>& basic,
      bool plain_http, RegistryOptions options = {});
  // Kind "basic": Basic {username, secret}; "bearer": Bearer {secret}; anything else
  // anonymous.
  static AppResult<RegistryClient> from_credential_kind(std::string_view host,
                                                        std::string_view kind, std::string secret,
                                                        std::string username, bool plain_http,
                                                        RegistryOptions options = {});

  // The client with its progress callback replaced.
  RegistryClient with_progress(PullProgressCallback callback) &&;

  const std::string& base_url() const { return base_url_; }
  const RegistryCredential& credential() const { return credential_; }
  // Empty unless set by with_progress.
  const std::shared_ptr<const PullProgressCallback>& progress() const { return progress_; }
  TokenCache& token_cache() const { return *token_cache_; }
  // The environment the client was made with (empty: the process's), for the blob cache.
  const rt::EnvLookup& env() const { return env_; }
  std::uint64_t max_blob_bytes() const { return max_blob_bytes_; }

  // The base URL followed directly by the path.
  std::string url_for(std::string_view path) const;

  // Sends one registry request (`url` normally `url_for` of a "/v2/" path) and returns the
  // response with its body unread, for every status except 401 and 403. Authorization: a
  // cached token for the request's scope, else a Bearer credential's token, else none; a
  // request with a body and no authorization first probes "/v2/" to learn the challenge. One
  // 401 is answered (a token fetched for a Bearer challenge, Basic for a Basic client) and the
  // request repeated once. Redirects are followed; the authorization goes only to the base
  // URL's origin. `body` is borrowed until the call returns.
  boost::asio::awaitable<AppResult<http::StreamedResponse>> send(
      std::string method, std::string url, std::vector<http::HttpHeader> headers,
      std::optional<std::string_view> body) const;

  // GET "/v2/{repository}/manifests/{reference}" accepting an OCI index or manifest; a body
  // over kMaxDocumentBytes fails ("read registry response: manifest {path} exceeds the
  // {}-byte limit") as soon as its length or its bytes pass it.
  boost::asio::awaitable<AppResult<FetchedManifest>> get_manifest(std::string repository,
                                                                  std::string reference) const;

  // Fetches a token from the challenge's realm (Basic authorization for a Basic client, only
  // to the realm's origin and never over plain http for an https registry) and caches it
  // under the challenge's scope.
  boost::asio::awaitable<AppResult<std::string>> fetch_token(BearerChallenge challenge) const;

 private:
  RegistryClient(std::string base_url, RegistryCredential credential, RegistryOptions options);

  boost::asio::awaitable<AppResult<std::optional<std::string>>> probe(
      const std::string& method, const std::string& path) const;
  boost::asio::awaitable<AppResult<std::optional<std::string>>> answer_challenge(
      const http::StreamedResponse& response, const std::string& path) const;
  std::optional<std::string> basic_authorization() const;

  std::string base_url_;
  RegistryCredential credential_;
  std::shared_ptr<http::HttpClient> http_;
  std::shared_ptr<TokenCache> token_cache_;
  std::shared_ptr<const PullProgressCallback> progress_;
  std::chrono::milliseconds connect_limit_;
  std::chrono::milliseconds stall_limit_;
  std::uint64_t stall_floor_;
  rt::EnvLookup env_;
  std::uint64_t max_blob_bytes_;
};

// The Unauthorized error of a 403 answer, with a hint about access tokens when the base URL
// ends with kPublicRegistryHost.
AppError registry_access_denied_error(const RegistryClient& client, std::string_view path);

}  // namespace qel::app
