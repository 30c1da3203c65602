// The pieces of a pull that need no registry: documents, platform choice, titles, names and
// the writing of one file.
#include "app/pull/payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/pull/manifest_document.h"
#include "rt/fs.h"
#include "tests/app/pull/pull_fixture.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexType = "application/vnd.oci.image.index.v1+json";
// The two bodies differ in the member that decides their kind when the content type does not: this
// one has manifests, the next has config and layers instead.
constexpr std::string_view kIndexBody =
    R"({"schemaVersion":2,"manifests":[{"mediaType":"m","digest":"sha256:1","size":1}]})";
constexpr std::string_view kManifestBody =
    R"({"schemaVersion":2,"config":{"mediaType":"c","digest":"sha256:2","size":2},"layers":[]})";

// An index content type decides first, with parameters such as charset ignored. Under any other
// type here, a manifests member makes the document an index, even if the type claims a manifest.
// The 38-character prefix lacks only the final n of the index type, which shows that a near match
// does not count.
TEST(PullPieces, DocumentsAreIndexesByContentTypeOrManifestsMember) {
  const struct {
    std::string_view body;
    std::string content_type;
    int kind;  // 0 index, 1 manifest, 2 error
  } cases[] = {
      {kIndexBody, std::string(kIndexType) + "; charset=utf-8", 0},
      {kIndexBody, "application/vnd.oci.image.manifest.v1+json", 0},
      {kIndexBody, "", 0},
      {kManifestBody, "", 1},
      {kManifestBody, std::string(kIndexType.substr(0, 38)), 1},
      // The index type wins over the body: a manifest body read as an index has no entries.
      {kManifestBody, std::string(kIndexType), 0},
      {"not json", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + std::string(c.body));
    auto document = parse_manifest_document(c.body, c.content_type);
    if (c.kind == 2) {
      EXPECT_FALSE(document);
      continue;
    }
    ASSERT_TRUE(document) << document.error().message();
    // The table's kinds are the positions of the alternatives in the document variant, so
    // reordering those alternatives would break this comparison.
    EXPECT_EQ(static_cast<int>(document->index()), c.kind);
  }
}

// The digest serves only as a label that tells the test which entry was picked, so it need not be
// well formed.
Descriptor entry(std::string digest, std::optional<Platform> platform) {
  return Descriptor{.media_type = "m", .digest = std::move(digest), .platform = std::move(platform)};
}

// With no platform requested, a lone entry is taken whatever it says, even with no platform at
// all. Two or more entries need one that matches this node. A requested platform must match even a
// lone entry.
TEST(PullPieces, PlatformChoice) {
  // Without a requested platform, a larger index is matched against this node's own.
  const std::string own = "linux/" + testing::own_architecture();
  const Platform win{"windows", "amd64", ""};
  const Platform win_v2{"windows", "amd64", "v2"};
  // Built from the running machine's architecture, so the table gives the same answers on
  // whichever machine runs it.
  const Platform linux_own{"linux", testing::own_architecture(), ""};
  const Platform linux_own_v2{"linux", testing::own_architecture(), "v2"};
  const Platform linux_other{"linux", testing::other_architecture(), ""};
  using Wanted = std::optional<std::string>;
  // Matching covers system, architecture and variant, and is case-sensitive. An entry with variant
  // v2 does not satisfy a request without one, neither for windows/amd64 nor for the node's own
  // platform. Among equal matches the first in the index wins, as with w and w2.
  const struct {
    std::vector<Descriptor> entries;
    Wanted platform;
    std::string_view chosen;  // digest, or empty for none
  } cases[] = {
      {{entry("one", linux_other)}, {}, "one"},
      {{entry("one", win)}, {}, "one"},
      {{entry("one", std::nullopt)}, {}, "one"},
      {{entry("one", linux_other)}, own, ""},
      {{entry("w", win), entry("l", linux_own)}, {}, "l"},
      {{entry("o", linux_other), entry("l", linux_own)}, {}, "l"},
      {{entry("w", win), entry("o", linux_other)}, {}, ""},
      {{entry("v2", linux_own_v2), entry("w", win)}, {}, ""},
      {{entry("l", linux_own), entry("w", win)}, "windows/amd64", "w"},
      {{entry("w", win), entry("w2", win)}, "windows/amd64", "w"},
      {{entry("v2", win_v2), entry("w", win)}, "windows/amd64/v2", "v2"},
      {{entry("v2", win_v2)}, "windows/amd64", ""},
      {{entry("w", win)}, "Windows/amd64", ""},
      {{entry("a", std::nullopt), entry("b", std::nullopt)}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform.value_or("<none>"));
    const Descriptor* chosen = select_platform_manifest(c.entries, c.platform);
    // A null pointer means no entry matched. It is mapped to the empty string, which no entry in
    // the table uses as its digest.
    EXPECT_EQ(chosen ? chosen->digest : "", c.chosen);
  }
  const Platform linux_amd{"linux", "amd64", ""};
  // The middle entry has no platform and must drop out of the list. The variant is appended only
  // when there is one, so the outer two become windows/amd64/v2 and linux/amd64.
  const ImageIndex index{.manifests = {entry("v2", win_v2), entry("x", std::nullopt),
                                       entry("l", linux_amd)},
                         .annotations = {{"org.opencontainers.image.description", "d"}}};
  EXPECT_EQ(index_platform_strings(index),
            (std::vector<std::string>{"windows/amd64/v2", "linux/amd64"}));
  EXPECT_EQ(manifest_platforms(index), index_platform_strings(index));
  // A plain manifest lists no platforms of its own, so it is reported as the single word any.
  EXPECT_EQ(manifest_platforms(ImageManifest{}), std::vector<std::string>{"any"});
  EXPECT_EQ(manifest_description(index), "d");
  EXPECT_EQ(manifest_description(ImageManifest{}), "");
}

// A title is a relative path. Components of a single dot are accepted, but an empty component, a
// leading or trailing slash, or a component of two dots is refused.
TEST(PullPieces, TitlesNamesAndMediaTypes) {
  const struct {
    std::string_view title;
    bool valid;
  } titles[] = {{"a", true},   {"a/c.txt", true}, {"./a", true},  {"a/./b", true},
                {"", false},   {"/etc/x", false}, {"a//b", false}, {"a/", false},
                {"a/../b", false}, {"..", false}};
  for (const auto& c : titles) {
    SCOPED_TRACE(c.title);
    auto valid = validate_payload_title(c.title);
    EXPECT_EQ(valid.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(valid.error().message(), "invalid payload title " + std::string(c.title));
    }
  }
  // A layer with no title has its own error, separate from that for a malformed title.
  EXPECT_EQ(payload_title(Descriptor{}).error().message(), "payload layer is missing title");

  // The name is what stands between "application/vnd.qelvo." and "+json", with ".json" added:
  // app.config.v1 becomes app.config.v1.json. It must have something before .config.v and digits
  // after it, so both config.v1 alone and app.config.v fail. The part in front may itself contain
  // .config.v1.
  const struct {
    std::string_view media_type;
    std::string_view result;  // the name, or the error text
  } configs[] = {
      {"application/vnd.qelvo.app.config.v1+json", "app.config.v1.json"},
      {"application/vnd.qelvo.x.config.v22+json", "x.config.v22.json"},
      {"application/vnd.qelvo.a.b.config.v1.config.v2+json", "a.b.config.v1.config.v2.json"},
      {"application/vnd.qelvo.config.v1+json",
       "unsupported config media type application/vnd.qelvo.config.v1+json"},
      {"application/vnd.qelvo.app.config.v+json",
       "unsupported config media type application/vnd.qelvo.app.config.v+json"},
      {"application/vnd.qelvo.app.config.v1+jsonx",
       "unsupported config media type application/vnd.qelvo.app.config.v1+jsonx"},
      {"application/vnd.other.app.config.v1+json",
       "unsupported config media type application/vnd.other.app.config.v1+json"},
  };
  for (const auto& c : configs) {
    auto name = config_file_name(c.media_type);
    EXPECT_EQ(name ? *name : name.error().message(), c.result);
  }

  // Only the ending counts, and it includes the plus sign, so the bare suffix passes while the
  // same word without the plus does not.
  EXPECT_TRUE(is_chunked_media_type("application/vnd.qelvo.file.v1+zstd-chunked"));
  EXPECT_TRUE(is_chunked_media_type("+zstd-chunked"));
  EXPECT_FALSE(is_chunked_media_type("zstd-chunked"));
  EXPECT_FALSE(is_chunked_media_type("application/vnd.qelvo.file.v1+zstd"));

  const Descriptor exec{.annotations = {{"vnd.qelvo.file.executable", "true"}}};
  // The annotation must be exactly "true" in lower case; any other spelling leaves the file
  // non-executable.
  const Descriptor not_exec{.annotations = {{"vnd.qelvo.file.executable", "True"}}};
  EXPECT_TRUE(layer_is_executable(exec));
  EXPECT_FALSE(layer_is_executable(not_exec));
}

TEST(PullPieces, AnnotationsFile) {
  const std::map<std::string, std::string> annotations{
      {"b", "2"}, {"a", "line\n\"q\""}, {"vnd.qelvo.y", "hidden"}, {"vnd.qelvo", "short"}};
  // Only keys that begin with "vnd.qelvo." are dropped. The final dot matters: the key vnd.qelvo
  // without it belongs to the user and is kept.
  const auto kept = user_annotations(annotations);
  EXPECT_EQ(kept, (std::map<std::string, std::string>{
                      {"a", "line\n\"q\""}, {"b", "2"}, {"vnd.qelvo", "short"}}));
  // The text is compared byte for byte: keys in sorted order, two spaces of indentation and no
  // newline at the end.
  EXPECT_EQ(*encode_annotations_json(kept),
            "{\n  \"a\": \"line\\n\\\"q\\\"\",\n  \"b\": \"2\",\n  \"vnd.qelvo\": \"short\"\n}");
  EXPECT_TRUE(user_annotations({{"vnd.qelvo.x", "1"}}).empty());
  // The byte 0xff is not valid UTF-8, so it cannot be put in JSON, and encoding reports an error
  // instead of replacing it.
  auto bad = encode_annotations_json({{"k", "\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("encode annotations.json: ")) << bad.error().message();
}

TEST(PullPieces, DigestTexts) {
  const std::string hex(64, 'a');
  // Stricter than the cache's digest check: upper-case hex digits are refused here, while
  // blob_digest_hex accepts them and keeps their case.
  const struct {
    std::string digest;
    bool valid;
  } resolved[] = {{"sha256:" + hex, true},
                  {"sha256:" + std::string(64, 'A'), false},
                  {"sha256:" + hex.substr(1), false},
                  {"sha256:" + hex + "a", false},
                  {"sha512:" + hex, false},
                  {hex, false},
                  {"sha256:" + hex.substr(1) + "g", false},
                  {"", false}};
  for (const auto& c : resolved) {
    auto checked = check_resolved_digest(c.digest);
    EXPECT_EQ(checked.has_value(), c.valid) << c.digest;
    if (!c.valid) {
      EXPECT_EQ(checked.error(), AppError(AppErrorKind::InvalidInput, "invalid digest " + c.digest));
    }
  }

  // The text is split at its first colon, and without one the algorithm is taken to be sha256.
  // Each character that cannot stay becomes a dash, so "sha 512:a/b\c" gives sha-512 and a-b-c,
  // and the second colon in x:a:b turns into a dash too. The parts are cut to 32 and 64
  // characters, then joined with a dash.
  const struct {
    std::string digest;
    std::string label;
  } labels[] = {
      {"sha256:abc", "sha256-abc"},
      {"abc", "sha256-abc"},
      {"sha 512:a/b\\c", "sha-512-a-b-c"},
      {"x:a:b", "x-a-b"},
      {"\xc3\xa9:\xe2\x82\xac", "---"},  // one '-' per character, not per byte
      {std::string(40, 'g') + ":" + std::string(70, 'f'), std::string(32, 'g') + "-" + std::string(64, 'f')},
  };
  for (const auto& c : labels) EXPECT_EQ(digest_label(c.digest), c.label) << c.digest;
}

TEST(PullPieces, WritingFiles) {
  test::TempDir dir;
  const fs::path dest = dir / "dest";
  auto file = [](std::string name, std::string bytes, bool executable = false) {
    return PulledFile{.name = std::move(name), .bytes = std::move(bytes), .executable = executable};
  };
  // The destination does not exist yet, so this write must create it along with the parent
  // directory. The dot component vanishes from the resulting path, a/b.
  ASSERT_TRUE(write_payload_file(dest, file("a/./b", "ab"), false));
  EXPECT_EQ(*rt::read_file(dest / "a/b"), "ab");
  EXPECT_EQ(test::file_mode(dest / "a/b"), 0644u);
  ASSERT_TRUE(write_payload_file(dest, file("bin/run", "#!/bin/sh\n", true), false));
  EXPECT_EQ(test::file_mode(dest / "bin/run"), 0755u);

  // validate_payload_title accepts this title, but the write refuses it with the same error text,
  // even with overwriting allowed.
  auto dot = write_payload_file(dest, file("./a", "x"), true);
  EXPECT_EQ(dot.error(), AppError(AppErrorKind::Other, "invalid payload title ./a"));

  // The last argument permits overwriting. Without it an existing file is an error of its own
  // kind, with a text that tells the user which option to give.
  auto exists = write_payload_file(dest, file("a/b", "new"), false);
  EXPECT_EQ(exists.error(),
            AppError(AppErrorKind::AlreadyExists,
                     (dest / "a/b").string() + " already exists; use --force to overwrite"));
  ASSERT_TRUE(write_payload_file(dest, file("a/b", "new", true), true));
  EXPECT_EQ(*rt::read_file(dest / "a/b"), "new");
  // Overwriting replaces the mode along with the bytes: the file was 0644 from the first write and
  // takes 0755 from the new one.
  EXPECT_EQ(test::file_mode(dest / "a/b"), 0755u);

  // A link at the target is replaced, and what it pointed to is untouched.
  ASSERT_TRUE(rt::write_file_atomic(dir / "outside", "keep", fs::perms::owner_all));
  fs::create_symlink(dir / "outside", dest / "link");
  ASSERT_TRUE(write_payload_file(dest, file("link", "pulled"), true));
  EXPECT_FALSE(fs::is_symlink(dest / "link"));
  EXPECT_EQ(*rt::read_file(dest / "link"), "pulled");
  EXPECT_EQ(*rt::read_file(dir / "outside"), "keep");

  // A parent that is a file.
  auto blocked = write_payload_file(dest, file("a/b/c", "x"), true);
  // a/b is a regular file by now, and permission to overwrite does not extend to turning it into a
  // directory. The error names that parent, not the file to be written.
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create " + (dest / "a/b").string() + ": "))
      << blocked.error().message();
}

// A directory link inside the destination is never followed, wherever it sits and wherever it
// points; nothing is written through it, and the check alone finds it too.
TEST(PullPieces, LinkedDirectoriesAreNeverFollowed) {
  test::TempDir dir;
  const fs::path dest = dir / "dest";
  const fs::path outside = dir / "outside";
  // This directory really exists behind the link, so sub/deeper would resolve if links were
  // followed. The check has to stop at sub, the first link on the way.
  fs::create_directories(outside / "deeper");
  fs::create_directories(dest / "real");
  fs::create_symlink(outside, dest / "sub");
  fs::create_symlink(outside, dest / "real/inner");
  // The target is relative to dest/real, so this link leads back to that same directory. A write
  // through it would create dest/real/planted.txt, which is looked for at the end.
  fs::create_symlink("../real", dest / "real/up");  // stays inside, still a link
  // The target does not exist, so a check that asks only whether the resolved path exists would
  // take this for a free name.
  fs::create_symlink(dir / "missing", dest / "dangling");
  const struct {
    std::string title;
    std::string link;  // the component named in the error
  } cases[] = {
      {"sub/planted.txt", "sub"},
      {"sub/deeper/planted.txt", "sub"},
      {"real/inner/planted.txt", "real/inner"},
      {"real/up/planted.txt", "real/up"},
      {"dangling/planted.txt", "dangling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string expected = "write " + (dest / c.title).string() + ": " +
                                 (dest / c.link).string() +
                                 " is a symbolic link; payloads are never written through one";
    // The check and the write must give the same error, which names both the full target and the
    // link in its way. Permission to overwrite, given to the write below, does not lift the
    // refusal.
    EXPECT_EQ(check_payload_target(dest, c.title).error(), AppError(AppErrorKind::Other, expected));
    const PulledFile planted{.name = c.title, .bytes = "planted"};
    EXPECT_EQ(write_payload_file(dest, planted, true).error(),
              AppError(AppErrorKind::Other, expected));
  }
  // Creating parents through the dangling link would have made this directory.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  std::vector<fs::path> outside_files;
  // Looks at every depth, since a write through sub/deeper would land below the top level.
  // Directories are skipped because the test made one there itself.
  for (const auto& entry : fs::recursive_directory_iterator(outside)) {
    if (!entry.is_directory()) outside_files.push_back(entry.path());
  }
  EXPECT_TRUE(outside_files.empty());
  EXPECT_FALSE(fs::exists(dest / "real/planted.txt"));

  // What does not exist yet, or is a plain directory, passes the check.
  EXPECT_TRUE(check_payload_target(dest, "real/new/x.txt"));
  EXPECT_TRUE(check_payload_target(dest, "sub"));  // a link as the file itself is replaced
  // Even the destination itself may be missing: the check looks only for links already on the
  // path.
  EXPECT_TRUE(check_payload_target(dir / "nowhere", "a/b"));
}

}  // namespace
}  // namespace qel::app
