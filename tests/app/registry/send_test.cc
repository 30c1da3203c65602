// RegistryClient::send, fetch_token and get_manifest against scripted HTTP servers: which
// requests go out, with which Authorization, and what each failure says.
#include <gtest/gtest.h>

#include "app/digest.h"
#include "app/registry/document.h"
#include "app/registry/registry_client.h"
#include "tests/support/http_server.h"
#include "tests/support/io_thread.h"
#include "tests/support/test_ca.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
using test::HttpReply;
using test::HttpServer;

// A secret every credential and token of these tests carries, so that no text may show it.
constexpr std::string_view kMark = "s3cret-MARK";
// Must agree with kBasic below: a change to the user name or to kMark means encoding this value
// again.
const std::string kBasicAuth = "Basic YWxpY2U6czNjcmV0LU1BUks=";  // alice:s3cret-MARK
const std::string kStoredToken = "stored-s3cret-MARK";
// Differs from the stored token, so a recorded Authorization header shows which of the two was
// sent.
const std::string kFetchedToken = "fetched-s3cret-MARK";

const BasicCredential kBasic{"alice", std::string(kMark)};

// The parts of an answer a test still needs after the response and its I/O thread are gone.
struct Outcome {
  int status = 0;
  std::string body{};
};

// Sends one request through the client and reads the whole answer.
AppResult<Outcome> send(const RegistryClient& client, std::string method, std::string url,
                        std::optional<std::string> body = std::nullopt,
                        std::vector<http::HttpHeader> headers = {}) {
  // A thread for each call keeps the tests synchronous: run hands back the coroutine's result, so
  // the references captured below stay valid while it works.
  test::IoThread io;
  // The closure holds the captures of this coroutine, and as a temporary it lives until the end of
  // the return statement. Creating the coroutine in an earlier statement from a temporary lambda
  // would leave it with dangling captures.
  return io.run([&]() -> asio::awaitable<AppResult<Outcome>> {
    // A view into the body parameter, which outlives the coroutine. An absent body stays nullopt
    // and is not turned into an empty one, since the presence of a body changes which requests go
    // out.
    std::optional<std::string_view> borrowed;
    if (body) borrowed = *body;
    auto response = co_await client.send(method, url, headers, borrowed);
    if (!response) co_return std::unexpected(response.error());
    auto all = co_await response->read_all();
    // A body that cannot be read does not fail the helper; the placeholder text takes its place
    // and the status is still reported.
    co_return Outcome{response->status, all.value_or("<unreadable>")};
  }());
}

// One recorded request, cut down to what the tests compare. The body is left out and has to be
// checked separately.
struct Seen {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;
  // Lets whole vectors of requests be compared, so order and count are checked along with the
  // contents.
  friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. A request
// without Authorization prints as "GET /v2/ [-]".
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.method << " " << s.target << " [" << s.authorization.value_or("-") << "]";
}

// Returns the requests recorded from index from onwards. Callers that share a server take the
// request count beforehand and pass it here, so earlier cases do not show up.
std::vector<Seen> seen_since(const HttpServer& server, std::size_t from) {
  std::vector<Seen> out;
  const auto all = server.requests();
  for (std::size_t i = from; i < all.size(); ++i) {
    out.push_back({all[i].method, all[i].target, all[i].header("authorization")});
  }
  return out;
}

// The value becomes the WWW-Authenticate header as given, so a caller writes the scheme, the
// parameters and their quotes itself.
HttpReply challenge(std::string value) {
  return {.status = 401,
          .reason = "Unauthorized",
          .headers = {{"WWW-Authenticate", std::move(value)}},
          .body = R"({"errors":[{"code":"UNAUTHORIZED"}]})"};
}

// The reason phrase is looked up from the status and left empty when the status has no standard
// one.
HttpReply json(int status, std::string body) {
  return {.status = status,
          .reason = std::string(http::standard_reason_phrase(status).value_or("")),
          .headers = {{"Content-Type", "application/json"}},
          .body = std::move(body)};
}

// Every variable reads as unset, so the tests do not depend on the environment they run in.
RegistryOptions options_for(std::shared_ptr<http::HttpClient> http = nullptr) {
  return {.http = std::move(http), .env = [](std::string_view) { return std::nullopt; }};
}

RegistryClient client_for(const HttpServer& server, RegistryCredential credential,
                          RegistryOptions options = options_for()) {
  return RegistryClient::create("127.0.0.1:" + std::to_string(server.port()), std::move(credential),
                                false, std::move(options))
      .value();
}

// Each row queues its replies, sends one request, then compares the outcome and the exact list of
// requests the server saw. Together the rows trace the flow: a stored token is sent at once and
// its refusal is final, while other credentials wait for a challenge and are tried once.
TEST(RegistrySend, ChallengesAreAnsweredOnceForEachCredential) {
  // One server serves all rows, because its port is part of the realm and so of the expected texts
  // in the table.
  HttpServer server;
  const std::string realm = server.url() + "/token";
  // Carries no scope; rows that want one append pull_scope. Without it the token request for a GET
  // is just "/token?service=reg".
  const std::string bearer = "Bearer realm=\"" + realm + "\",service=\"reg\"";
  const std::string pull_scope = ",scope=\"repository:app:pull\"";
  // Colons in the scope are percent-encoded in lower case, so "repository:app:pull" becomes
  // "repository%3aapp%3apull".
  const std::string token_query = "/token?service=reg&scope=repository%3aapp%3apull";
  const std::string token_reply = R"({"token":")" + kFetchedToken + R"(","expires_in":300})";
  const std::string manifest = "/v2/app/manifests/1";
  const std::string upload = "/v2/app/blobs/uploads/u";
  const std::string fetched = "Bearer " + kFetchedToken;
  using Kind = AppErrorKind;
  struct Case {
    std::string name;
    RegistryCredential credential;
    std::string method;
    // Having a body matters beyond its contents: a client without a token then sends GET /v2/
    // first, so a challenge is met before the body is uploaded.
    std::optional<std::string> body;
    // Served in order, one for each request listed in seen. A surplus reply would be left in the
    // shared queue for the next row.
    std::vector<HttpReply> replies;
    // The status, or the error's kind and text.
    std::variant<int, AppError> outcome;
    // The full expected traffic, probes and token requests included. An empty third field means
    // the request must carry no Authorization.
    std::vector<Seen> seen;
  };
  // Two rows need tracing. The probe with kBasic is answered with a pull scope, yet the token is
  // requested for "repository:app:push", since the scope has to suit the PUT that follows. In the
  // duplicate field row, the second "token" key of {"token":"a","token":"b"} spans columns 14 to
  // 20 with its quotes, so the error points at column 20, where the key ends.
  const Case cases[] = {
      {"a stored token goes first",
       BearerCredential{kStoredToken},
       "GET",
       {},
       {json(200, "{}")},
       200,
       {{"GET", manifest, "Bearer " + kStoredToken}}},
      {"a stored token refused is not replaced",
       BearerCredential{kStoredToken},
       "GET",
       {},
       {challenge(bearer)},
       AppError(Kind::Unauthorized,
                "registry rejected stored credentials for " + manifest + "; re-run qel login"),
       {{"GET", manifest, "Bearer " + kStoredToken}}},
      {"a stored token answered by a Basic challenge",
       BearerCredential{kStoredToken},
       "GET",
       {},
       {challenge("Basic realm=\"r\"")},
       AppError(Kind::Unauthorized,
                "registry rejected stored credentials for " + manifest + "; re-run qel login"),
       {{"GET", manifest, "Bearer " + kStoredToken}}},
      {"basic after a Basic challenge",
       kBasic,
       "GET",
       {},
       {challenge("Basic realm=\"r\""), json(200, "{}")},
       200,
       {{"GET", manifest, {}}, {"GET", manifest, kBasicAuth}}},
      {"basic after a 401 without a challenge",
       kBasic,
       "GET",
       {},
       {json(401, "{}"), json(200, "{}")},
       200,
       {{"GET", manifest, {}}, {"GET", manifest, kBasicAuth}}},
      {"a second 401 ends it",
       kBasic,
       "GET",
       {},
       {challenge("Basic realm=\"r\""), challenge("Basic realm=\"r\"")},
       AppError(Kind::Unauthorized, "registry access denied for " + manifest),
       {{"GET", manifest, {}}, {"GET", manifest, kBasicAuth}}},
      {"basic fetches a token for a Bearer challenge",
       kBasic,
       "GET",
       {},
       {challenge(bearer + pull_scope), json(200, token_reply), json(200, "{}")},
       200,
       {{"GET", manifest, {}}, {"GET", token_query, kBasicAuth}, {"GET", manifest, fetched}}},
      {"a token refused after the fetch",
       kBasic,
       "GET",
       {},
       {challenge(bearer + pull_scope), json(200, token_reply), challenge(bearer + pull_scope)},
       AppError(Kind::Unauthorized, "registry access denied for " + manifest),
       {{"GET", manifest, {}}, {"GET", token_query, kBasicAuth}, {"GET", manifest, fetched}}},
      {"anonymous fetches an anonymous token",
       AnonymousCredential{},
       "GET",
       {},
       {challenge(bearer + pull_scope), json(200, token_reply), json(200, "{}")},
       200,
       {{"GET", manifest, {}}, {"GET", token_query, {}}, {"GET", manifest, fetched}}},
      {"anonymous with a Basic challenge",
       AnonymousCredential{},
       "GET",
       {},
       {challenge("Basic realm=\"r\"")},
       AppError(Kind::Unauthorized, "authentication required for " + manifest + "; run qel login"),
       {{"GET", manifest, {}}}},
      {"anonymous with no challenge",
       AnonymousCredential{},
       "GET",
       {},
       {json(401, "{}")},
       AppError(Kind::Unauthorized, "authentication required for " + manifest + "; run qel login"),
       {{"GET", manifest, {}}}},
      {"a body makes an anonymous client probe, and a challenge ends it",
       AnonymousCredential{},
       "PUT",
       "data",
       {challenge(bearer)},
       AppError(Kind::Unauthorized, "authentication required for " + upload + "; run qel login"),
       {{"GET", "/v2/", {}}}},
      {"a probe answered without 401 leaves the request unauthorized",
       AnonymousCredential{},
       "PUT",
       "data",
       {json(200, "{}"), json(201, "")},
       201,
       {{"GET", "/v2/", {}}, {"PUT", upload, {}}}},
      {"a probe's Bearer challenge gets a token for the real request",
       kBasic,
       "PUT",
       "data",
       {challenge(bearer + pull_scope), json(200, token_reply), json(201, "")},
       201,
       {{"GET", "/v2/", {}},
        {"GET", "/token?service=reg&scope=repository%3aapp%3apush", kBasicAuth},
        {"PUT", upload, fetched}}},
      {"a probe's Basic challenge gives Basic at once",
       kBasic,
       "PUT",
       "data",
       {challenge("Basic realm=\"r\""), json(201, "")},
       201,
       {{"GET", "/v2/", {}}, {"PUT", upload, kBasicAuth}}},
      {"no probe for a request with a token",
       BearerCredential{kStoredToken},
       "PUT",
       "data",
       {json(201, "")},
       201,
       {{"PUT", upload, "Bearer " + kStoredToken}}},
      {"403",
       kBasic,
       "GET",
       {},
       {json(403, "{}")},
       AppError(Kind::Unauthorized, "registry access denied for " + manifest +
                                        ": the credential may lack required scopes"),
       {{"GET", manifest, {}}}},
      {"other statuses are returned",
       kBasic,
       "GET",
       {},
       {json(404, "{}")},
       404,
       {{"GET", manifest, {}}}},
      {"the token endpoint refuses Basic",
       kBasic,
       "GET",
       {},
       {challenge(bearer), json(401, "{}")},
       AppError(Kind::Unauthorized, "registry rejected the credentials at " + realm),
       {{"GET", manifest, {}}, {"GET", "/token?service=reg", kBasicAuth}}},
      {"the token endpoint refuses anonymous",
       AnonymousCredential{},
       "GET",
       {},
       {challenge(bearer), json(403, "{}")},
       AppError(Kind::Unauthorized, "authentication required for " + realm + "; run qel login"),
       {{"GET", manifest, {}}, {"GET", "/token?service=reg", {}}}},
      {"the token endpoint fails",
       kBasic,
       "GET",
       {},
       {challenge(bearer), json(500, "{}")},
       AppError(Kind::Other,
                "registry token endpoint " + realm + " returned 500 Internal Server Error"),
       {{"GET", manifest, {}}, {"GET", "/token?service=reg", kBasicAuth}}},
      {"the token endpoint answers something else",
       kBasic,
       "GET",
       {},
       {challenge(bearer), json(200, R"({"token":"a","token":"b"})")},
       AppError(Kind::Other, "decode token response from " + realm +
                                 ": duplicate field `token` at line 1 column 20"),
       {{"GET", manifest, {}}, {"GET", "/token?service=reg", kBasicAuth}}},
      {"the token endpoint gives no token",
       kBasic,
       "GET",
       {},
       {challenge(bearer), json(200, R"({"token":"","access_token":""})")},
       AppError(Kind::Other, "token endpoint " + realm + " returned no token"),
       {{"GET", manifest, {}}, {"GET", "/token?service=reg", kBasicAuth}}},
      {"an access token serves when the token is empty",
       kBasic,
       "GET",
       {},
       {challenge(bearer), json(200, R"({"token":"","access_token":"acc"})"), json(200, "{}")},
       200,
       {{"GET", manifest, {}},
        {"GET", "/token?service=reg", kBasicAuth},
        {"GET", manifest, "Bearer acc"}}},
      {"a realm without service or scope is used as it is",
       AnonymousCredential{},
       "GET",
       {},
       {challenge("Bearer realm=\"" + realm + "?fixed=1\""), json(200, token_reply),
        json(200, "{}")},
       200,
       {{"GET", manifest, {}}, {"GET", "/token?fixed=1", {}}, {"GET", manifest, fetched}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the request, so that the checks below look at this row's traffic alone.
    const std::size_t before = server.requests().size();
    for (const auto& reply : c.replies) server.push(reply);
    // A new client for each row, so a token fetched in one row cannot answer for the next.
    auto client = client_for(server, c.credential);
    // The method picks the path: GET goes to the manifest, anything else to the upload.
    auto outcome =
        send(client, c.method, client.url_for(c.method == "GET" ? manifest : upload), c.body);
    // The alternative held by the expected outcome decides whether the row must succeed or fail.
    if (const int* status = std::get_if<int>(&c.outcome)) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(outcome->status, *status);
    } else {
      ASSERT_FALSE(outcome) << outcome->status;
      EXPECT_EQ(outcome.error(), std::get<AppError>(c.outcome));
      // The credentials and the fetched token contain the mark, so finding it in the message would
      // mean that a secret reached an error text.
      EXPECT_EQ(outcome.error().message().find(kMark), std::string::npos);
    }
    EXPECT_EQ(seen_since(server, before), c.seen);
    const auto all = server.requests();
    for (std::size_t i = before; i < all.size(); ++i) {
      // Only the PUT must carry the body; the probe and the token request before it are GETs.
      if (c.body && all[i].method == "PUT") {
        EXPECT_EQ(all[i].body, *c.body);
      }
    }
  }
}

// The realm comes from the server and need not be a URL. Text that cannot be used as one must give
// an error that names the token endpoint by that text, not a crash or a plain 401 message.
TEST(RegistrySend, AnInvalidRealmFailsAsATokenRequest) {
  HttpServer server;
  server.push(challenge("Bearer realm=\"::not a url\",service=\"s\""));
  auto client = client_for(server, kBasic);
  auto outcome = send(client, "GET", client.url_for("/v2/app/manifests/1"));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message().starts_with("registry token endpoint ::not a url: "))
      << outcome.error().message();
}

// Checks that a token is kept under the scope it was granted for and reused for any request that
// scope covers, whatever its method, but not for another repository.
TEST(RegistrySend, AFetchedTokenServesLaterRequestsOfItsScope) {
  HttpServer server;
  const std::string realm = server.url() + "/token";
  server.push(challenge("Bearer realm=\"" + realm +
                        "\",service=\"reg\",scope=\"repository:app:pull,push\""));
  // The lifetime of 300 seconds is far longer than the test, so the token does not expire between
  // the requests.
  server.push(json(200, R"({"token":"tok","expires_in":300})"));
  auto client = client_for(server, kBasic);
  // Answers everything after the two queued replies. The probe for the other repository therefore
  // gets 200, not 401, and its PUT goes out without Authorization.
  server.set_default(json(200, "{}"));
  ASSERT_TRUE(send(client, "GET", client.url_for("/v2/app/manifests/1")));
  // Pull and push were granted together: no 401, no probe for either.
  for (const auto& [method, path, body] :
       {std::tuple<std::string, std::string, std::optional<std::string>>{
            "HEAD", "/v2/app/blobs/sha256:1", std::nullopt},
        {"PUT", "/v2/app/blobs/uploads/u", "data"},
        // Another repository starts again; its probe goes without the token.
        {"PUT", "/v2/other/blobs/uploads/u", "data"}}) {
    auto outcome = send(client, method, client.url_for(path), body);
    ASSERT_TRUE(outcome) << method << " " << outcome.error().message();
  }
  // The first send makes the first three requests and the HEAD and first PUT one each. The last
  // PUT makes two, as no token covers its repository. The comma in the granted scope is encoded as
  // %2c.
  const std::vector<Seen> expected = {
      {"GET", "/v2/app/manifests/1", {}},
      {"GET", "/token?service=reg&scope=repository%3aapp%3apull%2cpush", kBasicAuth},
      {"GET", "/v2/app/manifests/1", "Bearer tok"},
      {"HEAD", "/v2/app/blobs/sha256:1", "Bearer tok"},
      {"PUT", "/v2/app/blobs/uploads/u", "Bearer tok"},
      {"GET", "/v2/", {}},
      {"PUT", "/v2/other/blobs/uploads/u", {}},
  };
  EXPECT_EQ(seen_since(server, 0), expected);
}

// Follows redirects within the registry and then to a second server, checking method, body and
// Authorization at each hop.
TEST(RegistrySend, RedirectsKeepAuthorizationToTheRegistryOnly) {
  HttpServer registry;
  HttpServer elsewhere;
  elsewhere.set_default(json(200, "blob"));
  // A stored token is sent with the first request, so Authorization is there to be kept or dropped
  // without any challenge in the queue.
  auto client = client_for(registry, BearerCredential{kStoredToken});
  const std::string stored = "Bearer " + kStoredToken;
  const auto redirect = [](int status, std::string location) {
    return HttpReply{.status = status,
                     .reason = std::string(http::standard_reason_phrase(status).value_or("")),
                     .headers = {{"Location", std::move(location)}}};
  };

  // The same origin keeps it; 307 keeps method and body; a relative Location resolves.
  registry.push(redirect(307, registry.url() + "/v2/app/blobs/uploads/moved"));
  // Resolved as a relative reference, which replaces the last path segment: "moved" gives way to
  // "relative", and the query is taken from the Location.
  registry.push(redirect(308, "relative?x=1"));
  registry.push(json(201, ""));
  auto put = send(client, "PUT", client.url_for("/v2/app/blobs/uploads/u"), "data");
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->status, 201);
  auto seen = registry.requests();
  // The original request and two hops. The assertion also guards the indexing below.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/v2/app/blobs/uploads/moved");
  EXPECT_EQ(seen[2].target, "/v2/app/blobs/uploads/relative?x=1");
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, "data");
    EXPECT_EQ(r.header("authorization"), stored);
  }

  // Another port is another origin: no Authorization; 302 and 303 turn into GET without body,
  // HEAD stays HEAD.
  const struct {
    int status;
    std::string method;
    std::string expected_method;
  } hops[] = {{302, "GET", "GET"}, {303, "PUT", "GET"}, {301, "HEAD", "HEAD"}};
  for (const auto& hop : hops) {
    SCOPED_TRACE(hop.method + " " + std::to_string(hop.status));
    // The second server is shared by the three hops, so its count is taken before each one.
    const std::size_t before = elsewhere.requests().size();
    registry.push(redirect(hop.status, elsewhere.url() + "/storage/blob?sig=1"));
    std::optional<std::string> body;
    // Gives the 303 row a body to lose; the empty body expected at the target would prove nothing
    // otherwise.
    if (hop.method == "PUT") body = "data";
    auto outcome = send(client, hop.method, client.url_for("/v2/app/blobs/sha256:1"), body);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->status, 200);
    const auto got = elsewhere.requests();
    // Exactly one more request must have arrived, which also makes back() below refer to this hop.
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().method, hop.expected_method);
    EXPECT_EQ(got.back().target, "/storage/blob?sig=1");
    EXPECT_EQ(got.back().header("authorization"), std::nullopt);
    EXPECT_EQ(got.back().body, "");
  }
}

// The realm and the registry share one server here, and the token request is redirected to
// another. The credentials may go to the realm the challenge named, but not on to the place it
// redirects to.
TEST(RegistrySend, TokenEndpointCredentialsStayWithTheRealm) {
  HttpServer registry;
  HttpServer moved_endpoint;
  moved_endpoint.set_default(json(200, R"({"token":"tok"})"));
  const std::string realm = registry.url() + "/token";
  registry.push(challenge("Bearer realm=\"" + realm + "\",service=\"reg\""));
  registry.push({.status = 307,
                 .reason = "Temporary Redirect",
                 .headers = {{"Location", moved_endpoint.url() + "/token?service=reg"}}});
  // Third in the registry's queue, after the challenge and the redirect of the token request: it
  // answers the manifest request repeated with the token.
  registry.push(json(200, "{}"));
  auto client = client_for(registry, kBasic);
  auto outcome = send(client, "GET", client.url_for("/v2/app/manifests/1"));
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The realm's own server had the Basic credentials; where it sent the client had none.
  EXPECT_EQ(registry.requests()[1].header("authorization"), kBasicAuth);
  // Checked before indexing, and it shows that the redirect was followed even though the
  // credentials were held back.
  ASSERT_EQ(moved_endpoint.requests().size(), 1u);
  EXPECT_EQ(moved_endpoint.requests()[0].header("authorization"), std::nullopt);
  // The token came from the redirected endpoint, so dropping the credentials on the way does not
  // stop the fetch from succeeding.
  EXPECT_EQ(registry.requests()[2].header("authorization"), "Bearer tok");
}

// Covers both sides of the limit: with 10 redirects the final 200 is reached, with 11 the request
// fails.
TEST(RegistrySend, TenRedirectsAreFollowedButNotEleven) {
  for (const int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    HttpServer registry;
    for (int i = 0; i < hops; ++i) {
      registry.push({.status = 302,
                     .reason = "Found",
                     .headers = {{"Location", "/v2/app/manifests/hop" + std::to_string(i)}}});
    }
    // Reached only in the run with 10 hops; with 11 it stays in the queue.
    registry.push(json(200, "{}"));
    auto client = client_for(registry, AnonymousCredential{});
    auto outcome = send(client, "GET", client.url_for("/v2/app/manifests/1"));
    if (hops == 10) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(outcome->status, 200);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(),
                "registry GET /v2/app/manifests/1: more than 10 redirects");
      // The first request plus ten followed redirects make 11. The eleventh redirect is received
      // but not followed, so no twelfth request goes out.
      EXPECT_EQ(registry.requests().size(), 11u);
    }
  }
}

// A client of a TLS registry: the public registry host redirected to the test server, since
// loopback hosts get "http" by themselves.
RegistryClient tls_client(const HttpServer& server, const test::TestCa& ca,
                          RegistryCredential credential) {
  // The HTTP client is given the test authority's certificate so that it accepts the server's own.
  // The lookup returns the server URL for any name and holds a copy of that string, so it does not
  // refer to a temporary.
  RegistryOptions options{
      .http = http::make_http_client({.extra_ca_pem = {ca.cert_pem()}}),
      .env = [url = server.url()](std::string_view) -> std::optional<std::string> { return url; }};
  // The host must be the public one, because the base URL variable has no effect on other hosts.
  return RegistryClient::create(kPublicRegistryHost, std::move(credential), false,
                                std::move(options))
      .value();
}

// Uses a TLS registry next to a plain server and checks three ways to cross from one to the other:
// a token realm with credentials, the same realm without any, and a redirect.
TEST(RegistrySend, OverTlsCredentialsNeverGoToPlainHttp) {
  test::TestCa ca;
  // Passing a certificate issued by the test authority is what makes this server speak TLS; the
  // plain one below is made without.
  HttpServer registry(ca.issue());
  HttpServer plain;
  // The default reply is a usable token, so the refusal further down cannot come from a bad answer
  // by this server.
  plain.set_default(json(200, R"({"token":"tok"})"));

  // Basic over TLS works.
  registry.push(challenge("Basic realm=\"r\""));
  registry.push(json(200, "{}"));
  auto basic = tls_client(registry, ca, kBasic);
  // Makes sure the client really talks to an https base, without which the rest of the test would
  // check nothing.
  ASSERT_TRUE(basic.base_url().starts_with("https://"));
  auto ok = send(basic, "GET", basic.url_for("/v2/app/manifests/1"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(registry.requests().back().header("authorization"), kBasicAuth);

  // A plain-http realm gets no Basic credentials from an https registry's client ...
  const std::string realm = plain.url() + "/token";
  registry.push(challenge("Bearer realm=\"" + realm + "\""));
  auto refused = send(basic, "GET", basic.url_for("/v2/app/manifests/1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "registry token endpoint " + realm + ": refusing to send credentials over plain http");
  // The error text alone would not show that nothing was sent; the empty request list does.
  EXPECT_TRUE(plain.requests().empty());

  // ... while an anonymous client, which has none to send, may fetch there.
  registry.push(challenge("Bearer realm=\"" + realm + "\""));
  // Answers the repeated manifest request. The token in between comes from the plain server's
  // default reply.
  registry.push(json(200, "{}"));
  auto anonymous = tls_client(registry, ca, AnonymousCredential{});
  ASSERT_TRUE(send(anonymous, "GET", anonymous.url_for("/v2/app/manifests/1")));
  // This single token request is the baseline for the last check, which expects the count not to
  // grow.
  EXPECT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(registry.requests().back().header("authorization"), "Bearer tok");

  // A redirect from https to http is refused before anything reaches the plain server.
  registry.push({.status = 307,
                 .reason = "Temporary Redirect",
                 .headers = {{"Location", plain.url() + "/blob"}}});
  auto downgraded = send(basic, "GET", basic.url_for("/v2/app/blobs/sha256:1"));
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().message(),
            "registry GET /v2/app/blobs/sha256:1: redirect from https to http refused");
  // Still one, the earlier anonymous fetch, so the redirected request did not arrive.
  EXPECT_EQ(plain.requests().size(), 1u);
}

// Failures below HTTP, such as a refused connection or an unusable URL, must still say which
// request failed, by method and path.
TEST(RegistrySend, FailedRequestsNameMethodAndPath) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without a server.
  auto nobody =
      RegistryClient::with_basic("127.0.0.1:1", "alice", std::string(kMark), false, options_for())
          .value();
  auto get = send(nobody, "GET", nobody.url_for("/v2/app/manifests/1"));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind(), AppErrorKind::Other);
  EXPECT_TRUE(get.error().message().starts_with("registry GET /v2/app/manifests/1: "))
      << get.error().message();
  auto put = send(nobody, "PUT", nobody.url_for("/v2/app/blobs/uploads/u"), "data");
  ASSERT_FALSE(put);
  // The message names GET /v2/ and not the PUT, because the probe for the body comes first and is
  // what fails.
  EXPECT_TRUE(put.error().message().starts_with("registry GET /v2/: ")) << put.error().message();
  EXPECT_EQ(put.error().message().find(kMark), std::string::npos);

  // An empty override gives an empty base URL, so the request URL is just the path, with no scheme
  // or host to connect to. That must end as an error from send, not when the client is made.
  auto empty = RegistryClient::anonymous(
                   kPublicRegistryHost, false,
                   {.env = [](std::string_view) { return std::optional<std::string>(""); }})
                   .value();
  EXPECT_EQ(empty.base_url(), "");
  auto nowhere = send(empty, "GET", empty.url_for("/v2/app/manifests/1"));
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().message().starts_with("registry GET /v2/app/manifests/1: "));
}

// Checks that a server which accepts the request but does not answer ends in an error and does not
// block the caller forever.
TEST(RegistrySend, ASilentRegistryFailsAtTheStallLimit) {
  HttpServer server;
  server.push({.hang = true});
  RegistryOptions options = options_for();
  // Lowered to one second so that the test ends soon.
  options.stall_limit = std::chrono::seconds(1);
  auto client = client_for(server, AnonymousCredential{}, std::move(options));
  auto outcome = send(client, "GET", client.url_for("/v2/app/manifests/1"));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message().starts_with("registry GET /v2/app/manifests/1: "))
      << outcome.error().message();
  // Separates the stall from other transport failures, whose messages begin with the same method
  // and path.
  EXPECT_NE(outcome.error().message().find("too slow"), std::string::npos);
}

// Fixes repository and reference, so each request of the manifest tests goes to
// "/v2/team/app/manifests/1.0" and the expected messages can spell that path out.
AppResult<FetchedManifest> get_manifest(const RegistryClient& client) {
  test::IoThread io;
  return io.run(client.get_manifest("team/app", "1.0"));
}

// An endless body (sent as fast as it is read, without a length).
HttpReply endless(char byte) {
  // Each piece holds 64 << 10 = 65536 bytes. No number of pieces is set, so the stream goes on
  // until the client closes.
  return {.stream = HttpReply::Stream{.piece = std::string(std::size_t{64} << 10, byte)}};
}

// The token endpoint is named by the server's challenge, so its answer must be bounded too. The
// limit of 4194304 bytes equals 64 pieces of 65536 bytes, so the 65th piece passes it.
TEST(RegistrySend, AnEndlessTokenResponseFailsAtTheDocumentLimit) {
  HttpServer server;
  const std::string realm = server.url() + "/token";
  server.push(challenge("Bearer realm=\"" + realm + "\",service=\"reg\""));
  // Spaces may come before a JSON value, so the body is not yet malformed when it reaches the
  // limit, and its size is what must stop it.
  server.push(endless(' '));
  auto client = client_for(server, AnonymousCredential{});
  auto outcome = send(client, "GET", client.url_for("/v2/app/manifests/1"));
  EXPECT_EQ(outcome.error(),
            AppError(AppErrorKind::Other, "decode token response from " + realm +
                                              ": token response exceeds the 4194304-byte limit"));
  // The client must also close the connection; returning the error while the transfer runs on
  // would not be enough.
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

// A manifest is read into memory only up to the document limit: a longer declared length
// fails before the body is read, a body without one as soon as it passes the limit, and the
// transfer ends there.
TEST(RegistryManifest, DocumentsOverTheLimitFailAtOnce) {
  // Exactly the limit. The rows build on it: with one streamed byte added it is one too long, and
  // with its first byte cut off and one streamed byte added it is exactly at the limit again.
  const std::string at_limit(kMaxDocumentBytes, ' ');
  // What a row must lead to. The last value also requires the client to break off the transfer,
  // which makes sense only where the server still has, or claims to have, more to send.
  enum Ending { fits, fails, fails_and_ends_the_transfer };
  const struct {
    std::string name;
    HttpReply reply;
    Ending ending;
  } cases[] = {
      {"declared",
       {.headers = {{"Content-Length", std::to_string(kMaxDocumentBytes + 1)}}, .body = "{}"},
       fails_and_ends_the_transfer},
      {"endless", endless('{'), fails_and_ends_the_transfer},
      // Without a length: the body ends when the server closes.
      {"one byte over", {.body = at_limit, .stream = HttpReply::Stream{.piece = " ", .pieces = 1}},
       fails},
      {"at the limit",
       {.body = at_limit.substr(1), .stream = HttpReply::Stream{.piece = " ", .pieces = 1}}, fits},
      {"declared at the limit", {.body = at_limit}, fits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so the count of client closes below belongs to this row alone.
    HttpServer server;
    server.push(c.reply);
    auto client = client_for(server, AnonymousCredential{});
    auto manifest = get_manifest(client);
    if (c.ending == fits) {
      ASSERT_TRUE(manifest) << manifest.error().message();
      // The full size shows that the limit itself is allowed and that nothing was cut off to fit.
      EXPECT_EQ(manifest->body.size(), kMaxDocumentBytes);
      continue;
    }
    // Declared and undeclared lengths must give the same message. The declared row sends just two
    // bytes, so its failure has to come from the header.
    EXPECT_EQ(manifest.error(),
              AppError(AppErrorKind::Other,
                       "read registry response: manifest /v2/team/app/manifests/1.0 exceeds the "
                       "4194304-byte limit"));
    // Left out for the row one byte over, where the server ends the body itself.
    if (c.ending == fails_and_ends_the_transfer) {
      EXPECT_TRUE(server.wait_for_client_closes(1));
    }
  }
}

// Covers the parts of a fetched manifest: the body unchanged, the content type as sent, and a
// digest that equals the one computed over the body.
TEST(RegistryManifest, FetchesBodyTypeAndDigest) {
  HttpServer server;
  auto client = client_for(server, AnonymousCredential{});
  const std::string body = R"({"schemaVersion":2})";
  server.push(
      {.headers = {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}}, .body = body});
  auto manifest = get_manifest(client);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->body, body);
  EXPECT_EQ(manifest->content_type, "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(manifest->digest, sha256_digest(body));
  const auto request = server.requests().back();
  EXPECT_EQ(request.target, "/v2/team/app/manifests/1.0");
  // Both the index and the single manifest type are asked for, in one header and in this order.
  EXPECT_EQ(request.header("accept"),
            "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json");

  // A missing content type and one with bytes outside ASCII are treated alike: the fetch succeeds
  // and the type is empty, so callers must be ready for an empty string.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Content-Type", "application/json; x=caf\xC3\xA9"}}}) {
    server.push({.headers = headers, .body = "{}"});
    auto typeless = get_manifest(client);
    ASSERT_TRUE(typeless);
    EXPECT_EQ(typeless->content_type, "");
  }
}

// 404 gets its own error kind, so callers can tell a missing manifest from other failures, which
// are reported as Other with the status text.
TEST(RegistryManifest, StatusesAndBrokenBodiesFail) {
  HttpServer server;
  auto client = client_for(server, AnonymousCredential{});
  // The 599 row sends the phrase "Odd" but expects the placeholder, so the text in the message
  // comes from the number and not from what the server wrote.
  const struct {
    HttpReply reply;
    AppError error;
  } cases[] = {
      {json(404, "{}"),
       AppError(AppErrorKind::NotFound, "registry resource not found: /v2/team/app/manifests/1.0")},
      {json(500, "{}"), AppError(AppErrorKind::Other,
                                 "registry GET /v2/team/app/manifests/1.0 returned 500 Internal "
                                 "Server Error")},
      {{.status = 599, .reason = "Odd"},
       AppError(AppErrorKind::Other,
                "registry GET /v2/team/app/manifests/1.0 returned 599 <unknown status code>")},
  };
  // Server and client are shared, since each row takes exactly one reply and an anonymous client
  // has no token to carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    server.push(c.reply);
    auto manifest = get_manifest(client);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), c.error);
  }
  // The answer starts normally and breaks off within the body. The error therefore comes from
  // reading, and its text starts with that step instead of the method and path.
  server.push({.body = std::string(10000, 'x'), .truncate_body = true});
  auto broken = get_manifest(client);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("read registry response: "))
      << broken.error().message();
}

}  // namespace
}  // namespace qel::app
