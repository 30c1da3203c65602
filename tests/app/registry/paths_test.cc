/*
 * Checks the text helpers behind registry requests: cutting the path out of a URL, deriving a
 * token scope from a method and path, and writing an HTTP status for messages. The first two run
 * through tables of literal inputs and expected results, the third through direct comparisons. The
 * tests share no state, so a new case is just another row.
 */
#include "app/registry/paths.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

TEST(RegistryPaths, UrlPathIsEverythingFromTheFirstSlashAfterTheHost) {
  const struct {
    const char* url;
    const char* path;
  } cases[] = {
      {"https://r.example/v2/a/manifests/1", "/v2/a/manifests/1"},
      {"http://127.0.0.1:5000/v2/a/blobs/uploads/x?_state=s&digest=sha256:1",
       "/v2/a/blobs/uploads/x?_state=s&digest=sha256:1"},
      {"https://r.example", "https://r.example"},
      {"https://r.example?x=1", "https://r.example?x=1"},
      {"/v2/a/tags/list", "/v2/a/tags/list"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // One loop runs every row, so the trace is what names the failing input.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_path(c.url), c.path);
  }
}

TEST(RegistryPaths, ScopeNamesTheRepositoryAndTheAction) {
  const struct {
    const char* method;
    const char* path;
    // nullopt means no scope could be derived, for example when the repository name is empty, as
    // in "/v2//manifests/1".
    std::optional<std::string> scope;
  } cases[] = {
      {"GET", "/v2/team/app/manifests/1.0", "repository:team/app:pull"},
      {"HEAD", "/v2/app/blobs/sha256:ab", "repository:app:pull"},
      {"PUT", "/v2/app/blobs/uploads/u?digest=sha256:ab", "repository:app:push"},
      {"POST", "/v2/app/blobs/uploads/", "repository:app:push"},
      {"PATCH", "/v2/a/b/blobs/uploads/u", "repository:a/b:push"},
      {"DELETE", "/v2/app/manifests/1", "repository:app:push"},
      {"GET", "/v2/app/tags/list?n=10", "repository:app:pull"},
      {"GET", "/v2/_catalog", "registry:catalog:*"},
      {"GET", "/v2/_catalog?n=5", "registry:catalog:*"},
      // The marker that starts last decides: a name may hold one itself.
      {"GET", "/v2/odd/manifests/name/blobs/sha256:ab", "repository:odd/manifests/name:pull"},
      {"GET", "/v2/a/blobs/x/manifests/y", "repository:a/blobs/x:pull"},
      // A marker in the query does not count.
      {"GET", "/v2/app?x=/manifests/1", std::nullopt},
      {"GET", "/v2/", std::nullopt},
      {"GET", "/v2/manifests/1", std::nullopt},
      {"GET", "/v2//manifests/1", std::nullopt},
      {"GET", "/v3/app/manifests/1", std::nullopt},
      {"GET", "/token", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(registry_scope_for_path(c.method, c.path), c.scope);
  }
}

TEST(RegistryPaths, StatusTextsNameCodeAndPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  // 599 has no standard phrase, so a fixed placeholder follows the number.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace qel::app
