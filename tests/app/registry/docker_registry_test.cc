// The registry client and the push flow against a real docker-registry: anonymous, Basic,
// token authentication and blob downloads redirected to another server.
#include "tests/support/registry/docker_registry.h"

#include <gtest/gtest.h>

#include "app/digest.h"
#include "app/registry/paths.h"
#include "app/registry/push.h"
#include "app/registry/registry_client.h"
#include "tests/support/child_process.h"
#include "tests/support/io_thread.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
using test::DockerRegistry;
using test::RegistryAuth;
using test::TokenService;

// Spelled out again as the mediaType inside artifact_manifest, so both have to change together.
constexpr std::string_view kManifestType = "application/vnd.oci.image.manifest.v1+json";

// Makes repeatable bytes that differ from one chunk to the next. The i * 31 part alone repeats
// after 256 bytes, so 1 MiB chunks would be identical and a swapped one would go unnoticed. Adding
// i / 997 shifts them: with seed 'p' the first chunk starts with 112 and the second with 139,
// since 1048576 / 997 is 1051, or 27 modulo 256.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 997);
  return s;
}

// An app artifact's manifest naming a config blob and one payload layer.
std::string artifact_manifest(std::string_view config, std::string_view payload) {
  // Digests and sizes are computed from the same strings that are pushed, so the references in the
  // manifest fit the stored blobs.
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
         R"("artifactType":"application/vnd.qelvo.app.v1","config":{"mediaType":)"
         R"("application/vnd.qelvo.app.config.v1+json","digest":")" +
         sha256_digest(config) + R"(","size":)" + std::to_string(config.size()) +
         R"(},"layers":[{"mediaType":"application/octet-stream","digest":")" +
         sha256_digest(payload) + R"(","size":)" + std::to_string(payload.size()) +
         R"(,"annotations":{"org.opencontainers.image.title":"payload.bin"}}]})";
}

// Pushes config, payload (in 1 MiB chunks) and manifest as "{repository}:1.0"; the manifest's
// digest.
AppResult<std::string> push_artifact(const RegistryClient& client, const std::string& repository,
                                     const std::string& config, const std::string& payload) {
  test::IoThread io;
  // The lambda is a coroutine that reaches its captures through the closure object. That temporary
  // lives until the end of this full expression, so run has to finish the coroutine before it
  // returns; starting it here and waiting in a later statement would leave the references
  // dangling.
  return io.run([&]() -> asio::awaitable<AppResult<std::string>> {
    // Both blobs go before the manifest, because the registry refuses a manifest that names blobs
    // it does not hold. The first failure ends the sequence and is what the caller gets.
    auto config_digest = co_await push_blob(client, repository, config);
    if (!config_digest) co_return std::unexpected(config_digest.error());
    auto payload_digest = co_await push_blob(client, repository, payload, 1 << 20);
    if (!payload_digest) co_return std::unexpected(payload_digest.error());
    co_return co_await push_manifest(client, repository, "1.0", std::string(kManifestType),
                                     artifact_manifest(config, payload));
  }());
}

// The default reference is the tag that push_artifact writes; a digest works in its place.
AppResult<FetchedManifest> get_manifest(const RegistryClient& client, std::string repository,
                                        std::string reference = "1.0") {
  test::IoThread io;
  return io.run(client.get_manifest(std::move(repository), std::move(reference)));
}

// GET of a blob through send: its status and body.
AppResult<std::pair<int, std::string>> get_blob(const RegistryClient& client,
                                                const std::string& repository,
                                                const std::string& digest) {
  test::IoThread io;
  return io.run([&]() -> asio::awaitable<AppResult<std::pair<int, std::string>>> {
    std::vector<http::HttpHeader> no_headers;
    auto url = client.url_for("/v2/" + repository + "/blobs/" + digest);
    auto response =
        co_await client.send("GET", std::move(url), std::move(no_headers), std::nullopt);
    if (!response) co_return std::unexpected(response.error());
    auto body = co_await response->read_all();
    // A body that can't be read does not fail the call. The status is still returned, and the
    // marker text then fails the caller's comparison with the blob.
    co_return std::pair(response->status, body.value_or("<unreadable>"));
  }());
}

RegistryOptions no_environment() {
  // Answers each lookup with nothing, so variables set on the machine running the tests do not
  // reach the client through this hook.
  return {.env = [](std::string_view) { return std::nullopt; }};
}

TEST(RegistryDocker, PushedArtifactsReadBackAsTheToolsSeeThem) {
  DockerRegistry registry;
  auto client = RegistryClient::anonymous(registry.host(), false, no_environment()).value();
  const std::string config = R"({"name":"demo"})";
  // That is 2621440 bytes: two chunks of 1048576 and a last one of 524288, so the upload also has
  // to handle a short final chunk.
  const std::string payload = pattern((5 << 20) / 2, 'p');  // two and a half chunks
  auto pushed = push_artifact(client, "team/demo", config, payload);
  ASSERT_TRUE(pushed) << pushed.error().message() << "\n" << registry.log();

  auto manifest = get_manifest(client, "team/demo");
  ASSERT_TRUE(manifest) << manifest.error().message();
  // The registry must hand back the very bytes that were pushed, since the digest is taken over
  // them.
  EXPECT_EQ(manifest->body, artifact_manifest(config, payload));
  EXPECT_EQ(manifest->digest, *pushed);
  EXPECT_EQ(manifest->content_type, kManifestType);
  // The digest of the bytes as another client reads them.
  test::ProcessOptions quiet_home;
  // Points HOME at the registry's directory, so skopeo does not pick up settings from the home of
  // whoever runs the tests.
  quiet_home.env["HOME"] = registry.dir().string();
  const auto tool = test::run_process({"sh", "-c",
                                       "skopeo inspect --raw --tls-verify=false docker://" +
                                           registry.host() + "/team/demo:1.0 | sha256sum"},
                                      quiet_home);
  ASSERT_EQ(tool.exit_code, 0) << tool.err;
  // The pipeline's exit code is that of sha256sum, so a failure of skopeo shows up here, as a
  // digest that does not match. The tool prints 64 hex digits and then a file name, hence the
  // substr.
  EXPECT_EQ("sha256:" + tool.out.substr(0, 64), manifest->digest);

  auto by_digest = get_manifest(client, "team/demo", *pushed);
  ASSERT_TRUE(by_digest) << by_digest.error().message();
  EXPECT_EQ(by_digest->body, manifest->body);

  for (const std::string* blob : {&config, &payload}) {
    auto got = get_blob(client, "team/demo", sha256_digest(*blob));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not megabytes of
    // binary data.
    EXPECT_TRUE(got->second == *blob) << got->second.size();
  }
  // A second push finds the blobs there and uploads nothing.
  auto again = push_artifact(client, "team/demo", config, payload);
  ASSERT_TRUE(again) << again.error().message();

  auto missing = get_manifest(client, "team/demo", "2.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError(AppErrorKind::NotFound,
                                      "registry resource not found: /v2/team/demo/manifests/2.0"));
}

TEST(RegistryDocker, BasicCredentialsAreCheckedByTheRegistry) {
  DockerRegistry registry({.auth = RegistryAuth::basic});
  const auto& user = registry.user();
  auto client =
      RegistryClient::with_basic(registry.host(), user.name, user.password, false, no_environment())
          .value();
  auto pushed = push_artifact(client, "demo", "{}", pattern(1000, 'b'));
  ASSERT_TRUE(pushed) << pushed.error().message() << "\n" << registry.log();
  auto manifest = get_manifest(client, "demo");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->digest, *pushed);

  // The client does send credentials here and the registry turns them down, which is reported as
  // access denied. The anonymous client further down gets other advice, to log in, because it had
  // nothing to offer.
  auto wrong = RegistryClient::with_basic(registry.host(), user.name, "wrong-password", false,
                                          no_environment())
                   .value();
  auto denied = get_manifest(wrong, "demo");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), AppError(AppErrorKind::Unauthorized,
                                     "registry access denied for /v2/demo/manifests/1.0"));

  auto anonymous = RegistryClient::anonymous(registry.host(), false, no_environment()).value();
  auto refused = get_manifest(anonymous, "demo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            AppError(AppErrorKind::Unauthorized,
                     "authentication required for /v2/demo/manifests/1.0; run qel login"));
}

TEST(RegistryDocker, TokensAreFetchedCachedAndReused) {
  // Declared before the registry, which is given a pointer to it. Locals are destroyed in reverse
  // order, so the service outlives its user.
  TokenService tokens({.user = test::RegistryUser{"alice", "token-test-password"}});
  DockerRegistry registry({.auth = RegistryAuth::token, .token_service = &tokens});
  auto client = RegistryClient::with_basic(registry.host(), "alice", "token-test-password", false,
                                           no_environment())
                    .value();
  auto pushed = push_artifact(client, "team/app", "{}", pattern(3 << 20, 't'));
  ASSERT_TRUE(pushed) << pushed.error().message() << "\n" << registry.log();
  // Taken as the baseline for the check after the second push. It must be at least 1, or the loop
  // over the token requests below would have nothing to look at.
  const std::size_t fetched = tokens.tokens_issued();
  EXPECT_GE(fetched, 1u);
  for (const auto& request : tokens.requests()) {
    // The user's credentials belong on the token requests, and none of these may go out without
    // them.
    EXPECT_NE(request.header("authorization"), std::nullopt) << request.target;
  }

  // Pull and push of the same repository: every request carries the cached token.
  auto manifest = get_manifest(client, "team/app");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->digest, *pushed);
  // Goes through the same client object as before, whose token should still serve; an unchanged
  // count shows that no new one was fetched.
  ASSERT_TRUE(push_artifact(client, "team/app", "{}", pattern(3 << 20, 't')));
  EXPECT_EQ(tokens.tokens_issued(), fetched);

  // A token minted for the repository serves a Bearer client; a made-up one is refused.
  auto stored = RegistryClient::with_token(registry.host(),
                                           tokens.mint("alice", {"repository:team/app:pull"}),
                                           false, no_environment())
                    .value();
  auto with_stored = get_manifest(stored, "team/app");
  ASSERT_TRUE(with_stored) << with_stored.error().message();
  EXPECT_EQ(with_stored->digest, *pushed);
  auto forged =
      RegistryClient::with_token(registry.host(), "not-a-token", false, no_environment()).value();
  auto rejected = get_manifest(forged, "team/app");
  ASSERT_FALSE(rejected);
  // A refused token has a message of its own, so the user learns that a stored login exists but no
  // longer works.
  EXPECT_EQ(rejected.error(),
            AppError(AppErrorKind::Unauthorized,
                     "registry rejected stored credentials for /v2/team/app/manifests/1.0; "
                     "re-run qel login"));

  // The endpoint serves no anonymous tokens here.
  auto anonymous = RegistryClient::anonymous(registry.host(), false, no_environment()).value();
  auto refused = get_manifest(anonymous, "team/app");
  ASSERT_FALSE(refused);
  // The refusal comes from the token service and not from the registry, so the message names the
  // service's realm instead of the manifest path.
  EXPECT_EQ(refused.error(),
            AppError(AppErrorKind::Unauthorized,
                     "authentication required for " + tokens.realm() + "; run qel login"));
}

TEST(RegistryDocker, AnonymousTokensServePullsOnly) {
  TokenService tokens({.user = test::RegistryUser{"alice", "pw"}, .serve_anonymous = true});
  DockerRegistry registry({.auth = RegistryAuth::token, .token_service = &tokens});
  auto owner =
      RegistryClient::with_basic(registry.host(), "alice", "pw", false, no_environment()).value();
  // The owner has to publish first, as the anonymous client can read but not push.
  auto pushed = push_artifact(owner, "app", "{}", "payload");
  ASSERT_TRUE(pushed) << pushed.error().message();

  auto anonymous = RegistryClient::anonymous(registry.host(), false, no_environment()).value();
  auto manifest = get_manifest(anonymous, "app");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->digest, *pushed);
  // A push needs a body, so the anonymous client probes and stops there.
  test::IoThread io;
  // Calls push_manifest directly, because push_artifact would stop at its first blob and never get
  // to the manifest path expected in the message. The temporary strings passed here live until run
  // returns.
  auto push = io.run(push_manifest(anonymous, "app", "2.0", std::string(kManifestType),
                                   artifact_manifest("{}", "payload")));
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().message(),
            "authentication required for /v2/app/manifests/2.0; run qel login");
}

TEST(RegistryDocker, RedirectedBlobsReachStorageWithoutCredentials) {
  DockerRegistry registry({.auth = RegistryAuth::basic, .redirect_blobs = true});
  const auto& user = registry.user();
  auto client =
      RegistryClient::with_basic(registry.host(), user.name, user.password, false, no_environment())
          .value();
  const std::string payload = pattern(200000, 'r');
  auto pushed = push_artifact(client, "demo", "{}", payload);
  ASSERT_TRUE(pushed) << pushed.error().message() << "\n" << registry.log();

  // The push may already have reached the storage server, so requests are counted from this point
  // on.
  const std::size_t before = registry.blob_host()->requests().size();
  auto got = get_blob(client, "demo", sha256_digest(payload));
  ASSERT_TRUE(got) << got.error().message();
  // The status is 200 and not a redirect, so send has followed the redirect by itself.
  EXPECT_EQ(got->first, 200);
  EXPECT_TRUE(got->second == payload);
  const auto storage = registry.blob_host()->requests();
  // Exactly one request was added, which makes the last entry the download just made.
  ASSERT_EQ(storage.size(), before + 1);
  EXPECT_EQ(storage.back().method, "GET");
  // The registry keeps a blob's content in a file called data, so this ending shows that the
  // content itself was requested.
  EXPECT_TRUE(storage.back().target.ends_with("/data")) << storage.back().target;
  // The Basic credentials are meant for the registry and must not follow the redirect to another
  // server.
  EXPECT_EQ(storage.back().header("authorization"), std::nullopt);
}

}  // namespace
}  // namespace qel::app
