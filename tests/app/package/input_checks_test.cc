/*
 * Checks three helpers that examine package inputs: collect_blob_digests strips and verifies
 * digests, collect_input_files splits a path into its parts, and final_name picks the last name of
 * a path. The first two return a result or an error, and one bad entry fails the whole call.
 */
#include "app/package/input_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::app {
namespace {

using Strings = std::vector<std::string>;

TEST(PackageInputChecks, BlobDigests) {
  const std::string lower(64, 'a');
  // Sixteen digits four times over make the required 64. Upper case is accepted and must come back
  // unchanged, not lowered.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const struct {
    Strings digests;
    Strings hex;  // when it passes
    std::string message;
  } cases[] = {
      {{}, {}, ""},
      {{"sha256:" + upper}, {upper}, ""},
      {{"sha256:" + lower, "sha256:" + upper}, {lower, upper}, ""},
      {{"sha256:" + lower, "sha512:" + std::string(128, 'a')}, {},
       "unsupported blob digest sha512:" + std::string(128, 'a')},
      {{"sha256"}, {}, "unsupported blob digest sha256"},
      {{"SHA256:" + lower}, {}, "unsupported blob digest SHA256:" + lower},
      {{"sha256:" + lower + "a"}, {}, "invalid blob digest sha256:" + lower + "a"},
      {{"sha256:" + lower.substr(1)}, {}, "invalid blob digest sha256:" + lower.substr(1)},
      {{"sha256:" + lower.substr(1) + "g"}, {}, "invalid blob digest sha256:" + lower.substr(1) + "g"},
      {{"sha256:"}, {}, "invalid blob digest sha256:"},
  };
  for (const auto& c : cases) {
    // A failing case has its bad digest last, so that one labels the trace. The guard is needed
    // because back() on an empty vector is undefined.
    SCOPED_TRACE(c.digests.empty() ? "" : c.digests.back());
    auto result = collect_blob_digests(c.digests);
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.hex);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_EQ(result.error().kind(), AppErrorKind::Other);
    }
  }
}

TEST(PackageInputChecks, InputFiles) {
  const struct {
    std::string path;
    Strings texts;  // empty with `not_utf8`
    bool not_utf8;
  } cases[] = {
      {"/opt/app/bin", {"\\", "opt", "app", "bin"}, false},
      {"a/../b", {"a", "..", "b"}, false},
      {"./a", {".", "a"}, false},
      {"a/./b//c/", {"a", "b", "c"}, false},
      {"..", {".."}, false},
      {"", {}, false},
      {"caf\xc3\xa9/x", {"caf\xc3\xa9", "x"}, false},
      {"ok/\xff/fine", {}, true},
      {"\xc3(/fine", {}, true},
      {"/x/\xed\xa0\x80", {}, true},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = collect_input_files(c.path);
    if (!c.not_utf8) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.texts);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "input path is not UTF-8");
      EXPECT_EQ(result.error().kind(), AppErrorKind::InvalidInput);
    }
  }
}

TEST(PackageInputChecks, FinalName) {
  const struct {
    // A path ending in ".." has no final name, whereas a trailing "." or slash is skipped, so
    // "a/." gives a. Three dots are an ordinary name.
    std::string path;
    std::string name;
  } cases[] = {{"", ""},         {"/", ""},        {"..", ""},      {"a/..", ""},
               {".", ""},        {"a/.", "a"},     {"dir/", "dir"}, {"/x/y.txt", "y.txt"},
               {"./tool", "tool"}, {"...", "..."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(final_name(c.path), c.name);
  }
}

}  // namespace
}  // namespace qel::app
