/*
 * Checks what a registry client holds once it is made, without sending a request: the base URL
 * chosen from host, flag and environment, the credential each factory stores, the progress
 * callback, and the text of the access-denied error. Factories return a result, so the tests check
 * it before they read the client. The environment comes in through a lookup function in the
 * options, which lets a test set the override variable without touching the process.
 */
#include "app/registry/registry_client.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

// Builds a lookup that knows one variable and reports every other name as unset. The value is
// captured by copy, so the lookup may outlive the argument it was made from.
rt::EnvLookup env_with(std::optional<std::string> base_url) {
  return [base_url](std::string_view name) -> std::optional<std::string> {
    if (name == "QEL_GHCR_REGISTRY_BASE_URL") return base_url;
    return std::nullopt;
  };
}

TEST(RegistryBaseUrl, SchemeFollowsTheHostUnlessOverridden) {
  const struct {
    const char* host;
    bool plain_http;
    std::optional<std::string> variable;
    const char* base_url;
  } cases[] = {
      {"registry.example", false, std::nullopt, "https://registry.example"},
      {"registry.example:5000", false, std::nullopt, "https://registry.example:5000"},
      {"registry.example", true, std::nullopt, "http://registry.example"},
      {"localhost", false, std::nullopt, "http://localhost"},
      {"localhost:5000", false, std::nullopt, "http://localhost:5000"},
      {"127.0.0.1", false, std::nullopt, "http://127.0.0.1"},
      {"127.0.0.1:5000", false, std::nullopt, "http://127.0.0.1:5000"},
      {"::1", false, std::nullopt, "http://::1"},
      {"[::1]", false, std::nullopt, "http://[::1]"},
      {"[::1]:5000", false, std::nullopt, "http://[::1]:5000"},
      // Case-sensitive, and only these names.
      {"LOCALHOST", false, std::nullopt, "https://LOCALHOST"},
      {"127.0.0.2:5000", false, std::nullopt, "https://127.0.0.2:5000"},
      {"::1:5000", false, std::nullopt, "https://::1:5000"},
      {"localhost.example", false, std::nullopt, "https://localhost.example"},
      // The public registry alone is redirected, trailing slashes removed, plain_http ignored.
      {"ghcr.io", false, "http://127.0.0.1:5000//", "http://127.0.0.1:5000"},
      {"ghcr.io", true, "https://mirror.example/base", "https://mirror.example/base"},
      {"ghcr.io", false, std::nullopt, "https://ghcr.io"},
      {"ghcr.io:443", false, "http://mirror", "https://ghcr.io:443"},
      {"GHCR.io", false, "http://mirror", "https://GHCR.io"},
      {"ghcr.io", false, "", ""},
      {"ghcr.io", false, "///", ""},
      {"ghcr.io", false, "http://m\xFF", "https://ghcr.io"},
  };
  for (const auto& c : cases) {
    // Several rows share a host, so the trace needs the variable as well to tell them apart.
    SCOPED_TRACE(std::string(c.host) + " " + c.variable.value_or("<unset>"));
    auto client = RegistryClient::anonymous(c.host, c.plain_http, {.env = env_with(c.variable)});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url(), c.base_url);
  }
}

TEST(RegistryBaseUrl, UrlForAppendsThePathAsItIs) {
  auto client = RegistryClient::anonymous("r.example", false);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->url_for("/v2/"), "https://r.example/v2/");
  // No slash is put between host and path, so callers must pass a path that starts with one.
  EXPECT_EQ(client->url_for("v2"), "https://r.examplev2");
  EXPECT_EQ(client->url_for(""), "https://r.example");
}

TEST(RegistryClientMaking, ConstructorsBuildTheirCredential) {
  // Maps a failed result to variant_npos, so a client that could not be made shows up as a wrong
  // index instead of a read through an empty result.
  const auto kind = [](const AppResult<RegistryClient>& client) {
    return client ? client->credential().index() : std::variant_npos;
  };
  // The numbers are positions in the credential variant: 0 anonymous, 1 basic, 2 bearer.
  // Reordering its alternatives breaks these checks.
  EXPECT_EQ(kind(RegistryClient::with_token("r", "t", false)), 2u);
  EXPECT_EQ(kind(RegistryClient::with_basic("r", "u", "p", false)), 1u);
  EXPECT_EQ(kind(RegistryClient::anonymous("r", false)), 0u);
  EXPECT_EQ(kind(RegistryClient::with_optional_basic("r", std::nullopt, false)), 0u);

  auto basic = RegistryClient::with_optional_basic(
      "r", std::pair<std::string, std::string>{"u", "p"}, false);
  ASSERT_TRUE(basic);
  const auto& b = std::get<BasicCredential>(basic->credential());
  EXPECT_EQ(b.username, "u");
  EXPECT_EQ(b.password, "p");

  const struct {
    const char* kind;
    // The kind is matched exactly: "Basic" with a capital, an unknown word and an empty string all
    // end as the anonymous credential, not as an error.
    std::size_t index;
  } kinds[] = {{"basic", 1}, {"bearer", 2}, {"Basic", 0}, {"token", 0}, {"", 0}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    // The secret comes before the user name here, the reverse of with_basic, and both are strings,
    // so a swap would still compile.
    auto client = RegistryClient::from_credential_kind("r", k.kind, "secret", "user", false);
    ASSERT_EQ(kind(client), k.index);
    if (k.index == 1) {
      EXPECT_EQ(std::get<BasicCredential>(client->credential()).username, "user");
      EXPECT_EQ(std::get<BasicCredential>(client->credential()).password, "secret");
    } else if (k.index == 2) {
      EXPECT_EQ(std::get<BearerCredential>(client->credential()).token, "secret");
    }
  }
}

TEST(RegistryClientMaking, ProgressIsEmptyUntilSet) {
  auto client = RegistryClient::anonymous("r", false);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->progress());
  // Declared before the client whose callback refers to it, so it is destroyed after that client.
  std::vector<PullEvent> seen;
  // with_progress is called on the moved client and its result is the one to use; the test does
  // not touch the old object again.
  RegistryClient with =
      std::move(*client).with_progress([&](PullEvent e) { seen.push_back(std::move(e)); });
  ASSERT_TRUE(with.progress());
  (*with.progress())(PullEvent{.kind = PullDone{}, .subject = "s", .stage = PullStage::File});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].subject, "s");
}

TEST(RegistryClientMaking, AccessDeniedHintsAtTokensOnlyForThePublicRegistry) {
  auto plain = RegistryClient::anonymous("r.example", false);
  // The variable is pinned to unset, so a value in the real environment cannot affect this client.
  auto pub = RegistryClient::anonymous("ghcr.io", false, {.env = env_with(std::nullopt)});
  ASSERT_TRUE(plain && pub);
  // The two messages differ in nothing but the closing hint on token scopes, which the ghcr.io
  // client adds.
  const AppError a = registry_access_denied_error(*plain, "/v2/a/manifests/1");
  EXPECT_EQ(a.kind(), AppErrorKind::Unauthorized);
  EXPECT_EQ(a.message(),
            "registry access denied for /v2/a/manifests/1: the credential may lack required "
            "scopes");
  EXPECT_EQ(registry_access_denied_error(*pub, "/v2/a/manifests/1").message(),
            "registry access denied for /v2/a/manifests/1: the credential may lack required "
            "scopes (ghcr.io PATs need read:packages or write:packages)");
}

}  // namespace
}  // namespace qel::app
