/*
 * Checks the URL helpers: resolving a redirect target against the URL it came from, reducing a URL
 * to its origin, and adding query parameters. Each returns a Result, so input that is not an
 * absolute URL must give an error rather than a guess.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace qel::http {
namespace {

TEST(HttpUrl, ResolvesRedirectLocations) {
  // Relative targets replace the last path segment of the base: with /v2/r/blobs/x, "y" becomes
  // /v2/r/blobs/y, and "../up" goes one level higher to /v2/r/up. A target that is only a query
  // keeps the whole path and replaces the old query.
  const struct {
    const char* base;
    const char* location;
    const char* resolved;
  } cases[] = {
      {"http://h:5000/v2/r/blobs/x", "https://store.example/b?sig=1",
       "https://store.example/b?sig=1"},
      {"http://h:5000/v2/r/blobs/x", "/other/path", "http://h:5000/other/path"},
      {"http://h:5000/v2/r/blobs/x", "y?z=1", "http://h:5000/v2/r/blobs/y?z=1"},
      {"http://h:5000/v2/r/blobs/x", "../up", "http://h:5000/v2/r/up"},
      {"http://h:5000/v2/r/blobs/x?q=1", "?q=2", "http://h:5000/v2/r/blobs/x?q=2"},
      {"https://h/a", "//other:8443/b", "https://other:8443/b"},
      {"http://h/a", "/with space", "http://h/with%20space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto resolved = resolve_url(c.base, c.location);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(*resolved, c.resolved);
  }
  EXPECT_FALSE(resolve_url("not a url", "/x"));
  EXPECT_FALSE(resolve_url("", "/x"));
}

TEST(HttpUrl, OriginsFillInDefaultPortsAndIgnoreCase) {
  // Path, query and user information are not part of an origin, and an explicit 443 equals the
  // https default. IPv6 hosts keep their brackets.
  const struct {
    const char* url;
    UrlOrigin origin;
  } cases[] = {
      {"https://Registry.Example/v2/", {"https", "registry.example", 443}},
      {"HTTP://registry.example/v2/", {"http", "registry.example", 80}},
      {"http://127.0.0.1:5000", {"http", "127.0.0.1", 5000}},
      {"https://[::1]:8443/x?y", {"https", "[::1]", 8443}},
      {"https://user:pw@h:443/", {"https", "h", 443}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto origin = url_origin(c.url);
    ASSERT_TRUE(origin) << origin.error().message();
    EXPECT_EQ(*origin, c.origin);
  }
  EXPECT_NE(*url_origin("http://h:5000/"), *url_origin("http://h:5001/"));
  EXPECT_FALSE(url_origin("/v2/"));
  EXPECT_FALSE(url_origin(""));
}

TEST(HttpUrl, AppendsFormEncodedQueryParameters) {
  // Form encoding turns a space into '+', and the escapes use lower-case hex digits. The query
  // already present stays in front.
  auto url = append_query("https://auth.example/token?x=1",
                          {{"service", "reg istry"}, {"scope", "repository:a/b:pull,push"}});
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(
      *url,
      "https://auth.example/token?x=1&service=reg+istry&scope=repository%3aa%2fb%3apull%2cpush");
  // With no parameters the URL must come back unchanged, without a trailing '?'.
  EXPECT_EQ(append_query("https://auth.example/token", {}).value_or(""),
            "https://auth.example/token");
  EXPECT_FALSE(append_query("::", {{"a", "b"}}));
}

}  // namespace
}  // namespace qel::http
