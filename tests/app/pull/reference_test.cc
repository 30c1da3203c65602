/*
 * Checks how typed app references and registry prefixes are turned into a registry, a repository
 * or namespace, and a canonical text. Each test runs a table whose rows hold either the expected
 * parts or an exact error, with an empty column marking the error rows. The reference table covers
 * completion from a prefix, and the prefix table covers the fallback and the built-in default
 * host. The last checks go straight to the splitting and validating helpers.
 */
#include "app/pull/reference.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

TEST(AppReference, ParsesAndCompletesReferences) {
  // A first component with a port, or localhost, is taken as the registry and the prefix is then
  // unused: "localhost:5000/x" ignores "p.io". In "team/app" the first component is an ordinary
  // name, so the prefix goes in front of the whole reference.
  const struct {
    std::string_view reference;
    std::string_view prefix;
    // When set it replaces the prefix entirely, namespace included: "team/app" with "other.io"
    // becomes "other.io/team/app:default", without the "ns" of the prefix.
    std::optional<std::string> override_prefix;
    std::string_view result;  // the canonical text, or the error text
    // Left empty in the rows that expect an error; the loop chooses its branch by this.
    std::string_view repository = "";
    // May stay empty in a row that succeeds. The tag is then checked just through the canonical
    // text.
    std::string_view tag = "";
  } cases[] = {
      {"myapp", "localhost:5000/apps", {}, "localhost:5000/apps/myapp:default", "apps/myapp", "default"},
      {"myapp:1.2", "localhost:5000/apps", {}, "localhost:5000/apps/myapp:1.2", "apps/myapp", "1.2"},
      {"localhost:5000/x/y:2", "p.io", {}, "localhost:5000/x/y:2", "x/y", "2"},
      {"localhost:5000/x", "p.io", {}, "localhost:5000/x:default", "x", "default"},
      {"localhost/x", "p.io", {}, "localhost/x:default", "x", "default"},
      {"team/app", "127.0.0.1:5000/ns", {}, "127.0.0.1:5000/ns/team/app:default", "ns/team/app"},
      {"team/app", "127.0.0.1:5000/ns", "other.io", "other.io/team/app:default", "team/app"},
      {"  app:3 \t", "p.io/", {}, "p.io/app:3", "app", "3"},
      {"/app", "p.io", {}, "invalid repository /app"},  // empty first component: no registry
      {":1", "p.io", {}, "invalid app reference :1"},
      {" app: ", "p.io", {}, "invalid app reference app:"},
      {"   ", "p.io", {}, "app reference cannot be empty"},
      {"app", "  ", {}, "invalid registry "},
      {"127.0.0.1:5000/", "p.io", {}, "invalid repository "},
      {"127.0.0.1:5000/a//b", "p.io", {}, "invalid repository a//b"},
      {"app", "host//ns", {}, "invalid namespace /ns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto parsed = AppReference::parse(c.reference, c.prefix, c.override_prefix);
    if (c.repository.empty()) {
      // The streamed text is evaluated just when the assertion fails, that is when there is a
      // value to read.
      ASSERT_FALSE(parsed) << parsed->reference;
      EXPECT_EQ(parsed.error(), AppError(AppErrorKind::InvalidInput, std::string(c.result)));
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->reference, c.result);
    EXPECT_EQ(parsed->repository, c.repository);
    if (!c.tag.empty()) {
      EXPECT_EQ(parsed->tag, c.tag);
    }
    // The parts must join up to the canonical text again, so text and parts cannot drift apart,
    // not even in rows that name no tag.
    EXPECT_EQ(parsed->reference,
              parsed->registry + "/" + parsed->repository + ":" + parsed->tag);
  }
}

TEST(AppReference, ParsesRegistryPrefixes) {
  using Text = std::optional<std::string>;
  const struct {
    // No value and a blank value differ: without one the fallback is used, then the default host,
    // while a blank one is an error even if a fallback is there.
    Text prefix;
    Text fallback;
    std::string_view host;  // empty: an error with `text`
    std::string_view namespace_;
    // The normalised form, without outer spaces or a trailing slash, or the error text. In
    // "host//ns" the split is at the first slash, so the namespace is "/ns" and its empty first
    // component is refused.
    std::string_view text;
  } cases[] = {
      {"127.0.0.1:5000/team/", {}, "127.0.0.1:5000", "team", "127.0.0.1:5000/team"},
      {" r.io/a/b ", "f.io", "r.io", "a/b", "r.io/a/b"},
      {{}, "f.io/ns", "f.io", "ns", "f.io/ns"},
      {{}, {}, kDefaultRegistryHost, "", kDefaultRegistryHost},
      // Given but blank: refused, not replaced by the fallback.
      {"  ", "f.io", "", "", "registry prefix cannot be empty"},
      {"", {}, "", "", "registry prefix cannot be empty"},
      {"host//ns", {}, "", "", "invalid namespace /ns"},
      {"/ns", {}, "", "", "invalid registry "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix.value_or("<none>"));
    auto parsed = RegistryPrefix::parse(c.prefix, c.fallback);
    if (c.host.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), AppError(AppErrorKind::InvalidInput, std::string(c.text)));
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, (RegistryPrefix{std::string(c.host), std::string(c.namespace_),
                                       std::string(c.text)}));
  }
  const std::pair<std::string, std::string> split("h:1", "a/b");
  // Spaces and both trailing slashes are dropped before the split at the first slash, which leaves
  // "a/b" as the namespace.
  EXPECT_EQ(*split_registry_prefix(" h:1/a/b// "), split);
  // The validator accepts slashes between components but trims nothing itself, so "a/" is refused
  // for its empty last component.
  EXPECT_TRUE(validate_path_segment("a/b/c", "repository"));
  EXPECT_EQ(validate_path_segment("a/", "repository").error().message(), "invalid repository a/");
}

}  // namespace
}  // namespace qel::app
