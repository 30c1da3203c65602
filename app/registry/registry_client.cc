/*
 * Turns a host and a credential into a base URL and puts the right authorization on each registry
 * request. `send` is the centre: it starts from a cached or fixed token, calls `probe` beforehand
 * when a body would go out without authorization, and calls `answer_challenge` after a 401. Both
 * helpers pass a bearer challenge to `fetch_token`, which contacts the token endpoint directly and
 * not through `send`, so a 401 there cannot start another round. The helpers return an error to
 * stop, an empty optional to go without authorization, or the complete header value.
 */
#include "app/registry/registry_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/digest.h"
#include "app/registry/document.h"
#include "app/registry/paths.h"
#include "app/registry/redirects.h"
#include "app/registry/token_response.h"
#include "http/url.h"
#include "rt/base64.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBaseUrlVariable = "QEL_GHCR_REGISTRY_BASE_URL";
constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json";

// One client for the whole process, made on first use, so that clients built without one
// share its connections and its driver thread.
std::shared_ptr<http::HttpClient> process_http_client() {
  // Initialization of a function-local static is thread-safe, so simultaneous first calls still
  // make a single client.
  static const std::shared_ptr<http::HttpClient> client = http::make_http_client();
  return client;
}

// The host without its port: "[...]" for a bracketed address; the text before the colon when
// there is exactly one; else the whole host.
std::string_view host_name_part(std::string_view host) {
  // Examples: "[::1]:5000" gives "[::1]" and "localhost:5000" gives "localhost", while a bare
  // "::1" has two colons and stays whole, so its last group is not mistaken for a port.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  if (std::count(host.begin(), host.end(), ':') == 1) return host.substr(0, host.find(':'));
  return host;
}

bool is_loopback_name(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1" || name == "[::1]";
}

// A URL whose origin cannot be read counts as not https.
bool is_https(std::string_view url) {
  auto origin = http::url_origin(url);
  return origin && origin->scheme == "https";
}

// Used where the credential is anonymous; `subject` is a request path or the realm of a token
// endpoint.
std::unexpected<AppError> login_required(std::string_view subject) {
  return app_fail(AppErrorKind::Unauthorized,
                  fmt::format("authentication required for {}; run qel login", subject));
}

// For a client with a fixed bearer token that drew a 401. There is nothing to renew such a token
// with, so the user has to log in again.
std::unexpected<AppError> stored_credentials_rejected(std::string_view path) {
  return app_fail(
      AppErrorKind::Unauthorized,
      fmt::format("registry rejected stored credentials for {}; re-run qel login", path));
}

}  // namespace

// The token cache sits behind a shared pointer, which lets the const methods store tokens in it
// and lets copies of the client find them.
RegistryClient::RegistryClient(std::string base_url, RegistryCredential credential,
                               RegistryOptions options)
    : base_url_(std::move(base_url)),
      credential_(std::move(credential)),
      http_(options.http ? std::move(options.http) : process_http_client()),
      token_cache_(std::make_shared<TokenCache>(std::move(options.now))),
      connect_limit_(options.connect_limit),
      stall_limit_(options.stall_limit),
      stall_floor_(options.stall_floor),
      env_(std::move(options.env)),
      max_blob_bytes_(options.max_blob_bytes) {}

AppResult<RegistryClient> RegistryClient::create(std::string_view host,
                                                 RegistryCredential credential, bool plain_http,
                                                 RegistryOptions options) {
  std::optional<std::string> base_url;
  if (host == kPublicRegistryHost) {
    // A lookup given in the options replaces the process's environment entirely; if it finds
    // nothing, the process is not asked as well.
    const auto value = options.env ? options.env(kBaseUrlVariable) : rt::get_env(kBaseUrlVariable);
    // A value that is not valid UTF-8 is treated as unset, and the host rule below applies.
    if (value && rt::is_valid_utf8(*value)) {
      // Paths given to `url_for` start with "/", so trailing slashes would double up; a value
      // ending in "//" loses both.
      std::string_view text = *value;
      while (text.ends_with('/')) text.remove_suffix(1);
      base_url = std::string(text);
    }
  }
  if (!base_url) {
    // The port is left out for this check only. "localhost:5000" yields an http URL that still has
    // its port, while another host with port 5000 gets https unless `plain_http` is set.
    const bool http = plain_http || is_loopback_name(host_name_part(host));
    base_url = fmt::format("{}://{}", http ? "http" : "https", host);
  }
  return RegistryClient(std::move(*base_url), std::move(credential), std::move(options));
}

AppResult<RegistryClient> RegistryClient::with_token(std::string_view host, std::string token,
                                                     bool plain_http, RegistryOptions options) {
  return create(host, BearerCredential{std::move(token)}, plain_http, std::move(options));
}

AppResult<RegistryClient> RegistryClient::with_basic(std::string_view host, std::string username,
                                                     std::string password, bool plain_http,
                                                     RegistryOptions options) {
  return create(host, BasicCredential{std::move(username), std::move(password)}, plain_http,
                std::move(options));
}

AppResult<RegistryClient> RegistryClient::anonymous(std::string_view host, bool plain_http,
                                                    RegistryOptions options) {
  return create(host, AnonymousCredential{}, plain_http, std::move(options));
}

AppResult<RegistryClient> RegistryClient::with_optional_basic(
    std::string_view host, const std::optional<std::pair<std::string, std::string>>& basic,
    bool plain_http, RegistryOptions options) {
  if (!basic) return anonymous(host, plain_http, std::move(options));
  return with_basic(host, basic->first, basic->second, plain_http, std::move(options));
}

AppResult<RegistryClient> RegistryClient::from_credential_kind(
    std::string_view host, std::string_view kind, std::string secret, std::string username,
    bool plain_http, RegistryOptions options) {
  // The parameters arrive as secret, then username, but `with_basic` takes the username first.
  // Both are strings, so the compiler would not notice a swap.
  if (kind == "basic") {
    return with_basic(host, std::move(username), std::move(secret), plain_http, std::move(options));
  }
  if (kind == "bearer") return with_token(host, std::move(secret), plain_http, std::move(options));
  return anonymous(host, plain_http, std::move(options));
}

// Callable only on a temporary or a moved client, since it gives its own state away. Later copies
// of the result share the one callback object.
RegistryClient RegistryClient::with_progress(PullProgressCallback callback) && {
  progress_ = std::make_shared<const PullProgressCallback>(std::move(callback));
  return std::move(*this);
}

std::string RegistryClient::url_for(std::string_view path) const {
  std::string url = base_url_;
  url += path;
  return url;
}

// Empty for a Bearer or anonymous credential, which callers take as "send no Basic header". For
// username "user" and password "pass" the text "user:pass" is encoded, giving "Basic
// dXNlcjpwYXNz".
std::optional<std::string> RegistryClient::basic_authorization() const {
  const auto* basic = std::get_if<BasicCredential>(&credential_);
  if (basic == nullptr) return std::nullopt;
  const std::string credentials = basic->username + ":" + basic->password;
  return "Basic " + rt::base64_encode({reinterpret_cast<const std::uint8_t*>(credentials.data()),
                                       credentials.size()});
}

// Learns the authorization from a request without a body, so that a large body is not uploaded
// just to draw a 401. `method` and `path` describe the real request and serve for the token's
// scope and the error text.
asio::awaitable<AppResult<std::optional<std::string>>> RegistryClient::probe(
    const std::string& method, const std::string& path) const {
  OutgoingRequest request{.method = "GET",
                          .url = url_for("/v2/"),
                          .connect_limit = connect_limit_,
                          .stall_limit = stall_limit_,
                          .stall_floor = stall_floor_};
  auto response = co_await send_following_redirects(*http_, std::move(request));
  if (!response) {
    co_return app_fail(AppErrorKind::Other,
                       fmt::format("registry GET /v2/: {}", response.error().message()));
  }
  // Any other status, even a 500, means only that no challenge was learned. The real request then
  // goes out without authorization and shows the outcome itself.
  if (response->status != 401) co_return std::optional<std::string>();
  auto challenge = bearer_challenge(response->headers);
  auto* bearer = challenge ? std::get_if<BearerChallenge>(&*challenge) : nullptr;
  // An anonymous client stops here whatever the challenge says, whereas `answer_challenge` first
  // tries to get a token without credentials.
  if (std::holds_alternative<AnonymousCredential>(credential_)) co_return login_required(path);
  if (bearer != nullptr && std::holds_alternative<BasicCredential>(credential_)) {
    // The token must cover the real request, not the probe.
    if (auto scope = registry_scope_for_path(method, path)) bearer->scope = std::move(scope);
    auto token = co_await fetch_token(std::move(*bearer));
    if (!token) co_return std::unexpected(token.error());
    co_return "Bearer " + *token;
  }
  // Only a Basic client gets here, on a 401 without a usable bearer challenge. A Bearer client has
  // its authorization from the start in `send`, so it is not probed.
  co_return basic_authorization();
}

asio::awaitable<AppResult<std::optional<std::string>>> RegistryClient::answer_challenge(
    const http::StreamedResponse& response, const std::string& path) const {
  auto challenge = bearer_challenge(response.headers);
  auto* bearer = challenge ? std::get_if<BearerChallenge>(&*challenge) : nullptr;
  // Tested before the challenge is used: a fixed token is not exchanged for another, so its 401 is
  // final.
  if (std::holds_alternative<BearerCredential>(credential_)) {
    co_return stored_credentials_rejected(path);
  }
  // Open to anonymous clients too, as a registry may hand out tokens for public content without a
  // login. The challenge answers the real request, so its own scope is kept here.
  if (bearer != nullptr) {
    auto token = co_await fetch_token(std::move(*bearer));
    if (!token) co_return std::unexpected(token.error());
    co_return "Bearer " + *token;
  }
  if (std::holds_alternative<AnonymousCredential>(credential_)) co_return login_required(path);
  co_return basic_authorization();
}

asio::awaitable<AppResult<http::StreamedResponse>> RegistryClient::send(
    std::string method, std::string url, std::vector<http::HttpHeader> headers,
    std::optional<std::string_view> body) const {
  const std::string path = url_path(url);
  // The Authorization value of the next attempt; none sends the request without one.
  std::optional<std::string> authorization;
  // A cached token comes before the credential's own token, which saves a Basic or anonymous
  // client the 401 round for a scope it already has.
  if (auto cached = token_cache_->lookup(method, path)) {
    authorization = "Bearer " + *cached;
  } else if (const auto* bearer = std::get_if<BearerCredential>(&credential_)) {
    authorization = "Bearer " + bearer->token;
  }
  // At most one probe, then at most two attempts.
  enum class Step { probe, first_attempt, repeated_attempt };
  // A request without a body goes straight out, since a 401 costs it little and brings the
  // challenge along.
  Step step = body && !authorization ? Step::probe : Step::first_attempt;
  const auto registry_origin = http::url_origin(base_url_);
  for (;;) {
    if (step == Step::probe) {
      auto learned = co_await probe(method, path);
      if (!learned) co_return std::unexpected(learned.error());
      authorization = std::move(*learned);
      step = Step::first_attempt;
      continue;
    }
    // Method, URL, headers and authorization are copied, not moved, because a repeated attempt
    // needs them again.
    OutgoingRequest request{.method = method,
                            .url = url,
                            .headers = headers,
                            .body = body,
                            .authorization = authorization,
                            .connect_limit = connect_limit_,
                            .stall_limit = stall_limit_,
                            .stall_floor = stall_floor_};
    // If the base URL has no readable origin, this stays empty and no hop carries the
    // authorization.
    if (registry_origin) request.authorization_origin = *registry_origin;
    auto response = co_await send_following_redirects(*http_, std::move(request));
    if (!response) {
      co_return app_fail(AppErrorKind::Other, fmt::format("registry {} {}: {}", method, path,
                                                          response.error().message()));
    }
    if (response->status == 401) {
      // Example: a Basic client's first GET goes out bare, gets a 401, fetches a token and is
      // repeated with it. A second 401 ends here, which keeps the loop finite. A probe does not
      // use up the repeat.
      if (step == Step::repeated_attempt) {
        co_return app_fail(AppErrorKind::Unauthorized,
                           fmt::format("registry access denied for {}", path));
      }
      // `response` and `path` live in this coroutine's frame, so the references passed stay valid
      // while the call is suspended.
      auto next = co_await answer_challenge(*response, path);
      if (!next) co_return std::unexpected(next.error());
      authorization = std::move(*next);
      step = Step::repeated_attempt;
      continue;
    }
    // A 403 is not repeated, because the same credential would be asked to do the same thing
    // again.
    if (response->status == 403)
      co_return std::unexpected(registry_access_denied_error(*this, path));
    co_return std::move(*response);
  }
}

asio::awaitable<AppResult<std::string>> RegistryClient::fetch_token(
    BearerChallenge challenge) const {
  // A reference into the parameter, which the coroutine frame owns. `challenge` must stay intact
  // to the end, as its scope is also the cache key.
  const std::string& realm = challenge.realm;
  std::vector<std::pair<std::string, std::string>> params;
  if (challenge.service) params.emplace_back("service", *challenge.service);
  if (challenge.scope) params.emplace_back("scope", *challenge.scope);
  std::string url = realm;
  if (!params.empty()) {
    auto with_query = http::append_query(realm, params);
    if (!with_query) {
      co_return app_fail(AppErrorKind::Other, fmt::format("registry token endpoint {}: {}", realm,
                                                          with_query.error().message()));
    }
    url = std::move(*with_query);
  }
  OutgoingRequest request{.method = "GET",
                          .url = url,
                          .connect_limit = connect_limit_,
                          .stall_limit = stall_limit_,
                          .stall_floor = stall_floor_};
  // Anonymous and Bearer clients ask for the token without authorization.
  if (auto basic = basic_authorization()) {
    if (auto realm_origin = http::url_origin(url)) {
      // Checked before anything is sent. A registry that is itself on plain http may use an http
      // realm.
      if (realm_origin->scheme == "http" && is_https(base_url_)) {
        co_return app_fail(
            AppErrorKind::Other,
            fmt::format("registry token endpoint {}: refusing to send credentials over plain http",
                        realm));
      }
      request.authorization = std::move(basic);
      // The origin is the token endpoint's, not the registry's, as the two may be on different
      // hosts. A redirect away from the endpoint therefore loses the password.
      request.authorization_origin = std::move(*realm_origin);
    }
  }
  auto response = co_await send_following_redirects(*http_, std::move(request));
  if (!response) {
    co_return app_fail(AppErrorKind::Other, fmt::format("registry token endpoint {}: {}", realm,
                                                        response.error().message()));
  }
  const int status = response->status;
  if (status == 401 || status == 403) {
    // The same refusal means different things: an anonymous user has yet to log in, while a Basic
    // user gave credentials that were turned down.
    if (std::holds_alternative<AnonymousCredential>(credential_)) co_return login_required(realm);
    co_return app_fail(AppErrorKind::Unauthorized,
                       fmt::format("registry rejected the credentials at {}", realm));
  }
  if (status < 200 || status > 299) {
    co_return app_fail(AppErrorKind::Other, fmt::format("registry token endpoint {} returned {}",
                                                        realm, http_status_text(status)));
  }
  auto body = co_await read_document(*response, "token response", kMaxDocumentBytes);
  if (!body) {
    co_return app_fail(AppErrorKind::Other, fmt::format("decode token response from {}: {}", realm,
                                                        body.error().message()));
  }
  auto reply = parse_token_response(*body);
  if (!reply) {
    co_return app_fail(AppErrorKind::Other, fmt::format("decode token response from {}: {}", realm,
                                                        reply.error().message()));
  }
  std::string token;
  // An empty string counts as missing: an empty `token` with an `access_token` of "abc" yields
  // "abc". When both are filled, `token` wins.
  if (reply->token && !reply->token->empty()) {
    token = std::move(*reply->token);
  } else if (reply->access_token && !reply->access_token->empty()) {
    token = std::move(*reply->access_token);
  } else {
    co_return app_fail(AppErrorKind::Other,
                       fmt::format("token endpoint {} returned no token", realm));
  }
  // After a probe this is the scope of the real request, so a later `send` that needs the same
  // scope can skip the challenge.
  token_cache_->store(challenge.scope, token, token_lifetime(reply->expires_in));
  co_return token;
}

asio::awaitable<AppResult<FetchedManifest>> RegistryClient::get_manifest(
    std::string repository, std::string reference) const {
  const std::string path = fmt::format("/v2/{}/manifests/{}", repository, reference);
  // Named: g++ 12 coroutine rule 4 (ARCHITECTURE.md).
  std::vector<http::HttpHeader> headers{{"accept", std::string(kManifestAccept)}};
  auto response = co_await send("GET", url_for(path), std::move(headers), std::nullopt);
  if (!response) co_return std::unexpected(response.error());
  // Absence has its own error kind, so callers can tell a missing manifest from a failed request.
  if (response->status == 404) {
    co_return app_fail(AppErrorKind::NotFound,
                       fmt::format("registry resource not found: {}", path));
  }
  if (response->status < 200 || response->status > 299) {
    co_return app_fail(AppErrorKind::Other, fmt::format("registry GET {} returned {}", path,
                                                        http_status_text(response->status)));
  }
  FetchedManifest manifest;
  // An unsuitable type is dropped without an error, so callers must be ready for an empty one.
  if (auto type = response->header("content-type"); type && is_plain_header_text(*type)) {
    manifest.content_type = std::string(*type);
  }
  auto body = co_await read_document(*response, "manifest " + path, kMaxDocumentBytes);
  if (!body) {
    co_return app_fail(AppErrorKind::Other,
                       fmt::format("read registry response: {}", body.error().message()));
  }
  manifest.body = std::move(*body);
  // Hashed from the bytes received, not taken from a header or from `reference`. It must follow
  // the move above, which leaves `body` spent.
  manifest.digest = sha256_digest(manifest.body);
  co_return manifest;
}

AppError registry_access_denied_error(const RegistryClient& client, std::string_view path) {
  std::string message =
      fmt::format("registry access denied for {}: the credential may lack required scopes", path);
  // Tests the final base URL, not the host the client was created with: if the environment
  // variable points elsewhere, the hint is left out.
  if (client.base_url().ends_with(kPublicRegistryHost)) {
    message += fmt::format(" ({} PATs need read:packages or write:packages)", kPublicRegistryHost);
  }
  return AppError(AppErrorKind::Unauthorized, std::move(message));
}

}  // namespace qel::app
