/*
 * Writes small directory trees to a temporary directory, packs them with the package builder and
 * checks the layers, annotations, manifest and error messages. Most tests are tables of Case rows
 * handed to run, which creates the tree, builds the package, compares it with the row and then
 * parses the manifest back to see that it agrees with the layers in memory. The other tests call
 * the builder directly where a row would not do: for the exact manifest bytes, for chunking of
 * large files, and for the helpers that derive names and descriptors.
 */
#include "app/package/builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/digest.h"
#include "app/model/oci.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// GoldenManifest holds the digest of these 35 bytes and their length, so changing a single
// character here means changing the manifest and its digest there.
constexpr std::string_view kConfig = R"({"endpoints":{"web":{"port":8080}}})";

// Creates the parent directories first, so that nested names work. Binary mode and an explicit
// length keep the bytes as given, and the stream is closed on return, before the builder reads the
// file.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file's content: "->target" makes a symbolic link to target, "/" a directory.
using Files = std::vector<std::pair<std::string, std::string>>;

// The root is created even for an empty list, so the row without files tests an empty directory
// and not a missing one.
void make_tree(const fs::path& root, const Files& files) {
  fs::create_directories(root);
  for (const auto& [name, content] : files) {
    fs::path path = root / name;
    if (content.starts_with("->")) {
      fs::create_directories(path.parent_path());
      // The target is stored as written and need not exist, which the dangling link relies on. A
      // relative target counts from the directory of the link: "->../real" placed in real/ leads
      // back to real.
      fs::create_symlink(content.substr(2), path);
    } else if (content == "/") {
      fs::create_directories(path);
    } else {
      write_file(path, content);
    }
  }
}

// Gives the same bytes for the same seed on each run, in a form that hardly compresses. Only whole
// groups of eight bytes are filled, so a size that is not a multiple of eight ends in zeros: the
// last seven bytes for (8 << 20) - 1.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

using Layers = std::vector<std::pair<std::string, std::string>>;  // title, media type

// Keeps the builder's order, so comparing the result also checks how the layers are sorted.
Layers layers_of(const AppPackage& package) {
  Layers out;
  for (const PackageLayer& layer : package.layers) out.emplace_back(layer.title, layer.media_type);
  return out;
}

// One row of a table. With a message, the build has to fail with exactly that text, and layers and
// annotations are not looked at. Without one, both are compared in full, and a row that leaves out
// annotations expects none.
struct Case {
  std::string name;
  Files files;
  std::vector<fs::path> inputs;  // explicit inputs
  std::string message;           // the failure, or "" and then:
  Layers layers;
  std::map<std::string, std::string> annotations{};
};

// Builds the tree of one row and checks the outcome. A failed ASSERT returns from this function
// only, so the rows after it still run.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  test::TempDir dir;
  fs::path root = dir / "src";
  make_tree(root, c.files);
  // An empty list of inputs asks for the whole directory.
  auto built = build_app_package(root, c.inputs, PackageOptions{});
  if (!c.message.empty()) {
    ASSERT_FALSE(built) << "built " << built->manifest;
    std::string message = c.message;
    // The temporary path is not known when the table is written, so a row says $ROOT where the
    // message contains it; 5 is the length of that marker, and only its first occurrence is
    // replaced.
    if (auto at = message.find("$ROOT"); at != std::string::npos) message.replace(at, 5, root.string());
    EXPECT_EQ(built.error().message(), message);
    return;
  }
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(layers_of(*built), c.layers);
  // These are the user's annotations alone. The chunker entry that the builder adds appears in the
  // manifest but not here.
  EXPECT_EQ(built->annotations, c.annotations);
  // Whatever the titles hold, the manifest reads back with them.
  auto manifest = parse_image_manifest(built->manifest);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // Has to hold before the loop, which indexes the parsed layers by the row's count.
  ASSERT_EQ(manifest->layers.size(), c.layers.size());
  for (std::size_t i = 0; i < c.layers.size(); ++i) {
    EXPECT_EQ(manifest->layers[i].annotations.at("org.opencontainers.image.title"), c.layers[i].first);
    // The digest is computed afresh from the blob, so the manifest is checked against the content
    // and not against the builder's own digest.
    EXPECT_EQ(manifest->layers[i].digest, sha256_digest(built->layers[i].blob));
  }
}

// The media type for names whose ending is not recognized. Setup.JSON gets it as well, because
// endings are compared with their case.
const std::string kOctet = "application/octet-stream";
const std::string kConfigName = "app.config.v1.json";
// The start of the message; rows append the number of configuration files found.
const std::string kExpectOne = "expected exactly one <artifact>.config.v<version>.json, found ";

TEST(PackageBuilder, WholeDirectoryInputs) {
  // Titles are sorted by byte: capitals come before small letters, and sub/a.txt precedes
  // sub/a/b.txt because "." (0x2E) is lower than "/" (0x2F). A symbolic link named like a
  // configuration file does not count as a second one. A bad byte in a top-level name becomes the
  // replacement character U+FFFD, whereas in a nested name it fails the build.
  const Case cases[] = {
      {"config alone", {{kConfigName, std::string(kConfig)}}, {}, "", {}},
      {"two configs", {{kConfigName, "{}"}, {"other.config.v2.json", "{}"}}, {}, kExpectOne + "2", {}},
      {"config only below the top", {{"sub/app.config.v1.json", "{}"}}, {}, kExpectOne + "0", {}},
      {"hidden names at the top only",
       {{kConfigName, "{}"}, {".git/HEAD", "x"}, {".env", "x"}, {"sub/.env", "x"}},
       {}, "", {{"sub/.env", kOctet}}},
      {"order by title bytes and media types",
       {{kConfigName, "{}"},
        {"a.txt", ""},
        {"B.txt", ""},
        {"sub/a/b.txt", ""},
        {"sub/a.txt", ""},
        {"image.tar.gz", ""},
        {"README", ""},
        {"Setup.JSON", ""},
        {"run.sh", ""},
        {"x.tar", ""},
        {"p.zip", ""},
        {"m.wasm", ""},
        {"i.html", ""},
        {"d.qcow2", ""},
        {"sub/..x", ""},
        {"sub/.rc", ""},
        {"sub/annotations.json", "[]"}},
       {},
       "",
       {{"B.txt", "text/plain"},
        {"README", kOctet},
        {"Setup.JSON", kOctet},
        {"a.txt", "text/plain"},
        {"d.qcow2", "application/x-qcow2"},
        {"i.html", "text/html"},
        {"image.tar.gz", "application/gzip"},
        {"m.wasm", "application/wasm"},
        {"p.zip", "application/zip"},
        {"run.sh", "text/x-shellscript"},
        {"sub/..x", "application/octet-stream"},
        {"sub/.rc", kOctet},
        {"sub/a.txt", "text/plain"},
        {"sub/a/b.txt", "text/plain"},
        {"sub/annotations.json", "application/json"},
        {"x.tar", "application/x-tar"}}},
      {"names that are not configuration files",
       {{"my.app.config.v1.json", "{}"}, {"app.config.v.json", "{}"}, {"sub/.config.v1.json", "{}"}},
       {}, "", {{"app.config.v.json", "application/json"}, {"sub/.config.v1.json", "application/json"}}},
      {"symbolic links are neither followed nor packaged",
       {{kConfigName, "{}"},
        {"real/file", "x"},
        {"link-to-file", "->real/file"},
        {"real/link-to-dir", "->../real"},
        {"dangling", "->nowhere"},
        {"link-to-config.config.v2.json", "->app.config.v1.json"}},
       {}, "", {{"real/file", kOctet}}},
      {"title with a quote, a line feed and a non-ASCII letter",
       {{kConfigName, "{}"}, {"say \"h\xc3\xa9\"\nthere.txt", "x"}},
       {}, "", {{"say \"h\xc3\xa9\"\nthere.txt", "text/plain"}}},
      {"top-level name that is not UTF-8",
       {{kConfigName, "{}"}, {"bad\xff.txt", "x"}},
       {}, "", {{"bad\xef\xbf\xbd.txt", "text/plain"}}},
      {"nested name that is not UTF-8",
       {{kConfigName, "{}"}, {"sub/bad\xff.txt", "x"}}, {}, "input path is not UTF-8", {}},
      {"configuration rejected",
       {{kConfigName, R"({"endpoints":[]})"}}, {}, "endpoints must be an object", {}},
      {"empty directory", {}, {}, kExpectOne + "0", {}},
  };
  for (const Case& c : cases) run(c);
}

TEST(PackageBuilder, Annotations) {
  // Puts the given text beside a configuration and one payload file, so f is the only layer
  // expected: annotations.json itself is not packed.
  auto with = [](std::string annotations) {
    return Files{{kConfigName, "{}"}, {"annotations.json", std::move(annotations)}, {"f", "x"}};
  };
  // A repeated key takes its later value. Each key gets both tests before the next key is looked
  // at, the reserved prefix first and then the value type. That is why b with a number is reported
  // although a reserved key follows it. Of two explicit annotations files the first one given
  // counts, and the other is neither merged nor packed.
  const Case cases[] = {
      {"user keys", with(R"({"b":"2","a":"1","a":"3"})"), {}, "", {{"f", kOctet}},
       {{"a", "3"}, {"b", "2"}}},
      {"reserved key", with(R"({"vnd.qelvo.chunker":"x"})"), {},
       "annotation key vnd.qelvo.chunker uses reserved vnd.qelvo.* namespace", {}},
      {"value not a string", with(R"({"a":1})"), {}, "annotation value for a must be a string", {}},
      {"reserved test before the value test", with(R"({"a":"ok","vnd.qelvo.x":1})"), {},
       "annotation key vnd.qelvo.x uses reserved vnd.qelvo.* namespace", {}},
      {"keys in order", with(R"({"z":"ok","b":1,"vnd.qelvo.x":"y"})"), {},
       "annotation value for b must be a string", {}},
      {"not an object", with("[]"), {}, "annotations.json must be a JSON object", {}},
      {"not JSON", with("{"), {},
       "parse annotations.json: EOF while parsing an object at line 1 column 1", {}},
      {"first of two explicit annotations files",
       {{kConfigName, "{}"}, {"x/annotations.json", R"({"from":"x"})"},
        {"y/annotations.json", R"({"from":"y"})"}},
       {"y/annotations.json", "x/annotations.json", kConfigName}, "", {}, {{"from", "y"}}},
  };
  for (const Case& c : cases) run(c);
}

TEST(PackageBuilder, ExplicitInputs) {
  // Shared by the rows below, which differ in the inputs they pick. The hidden directory, the
  // links and the name with a bad byte do no harm to rows that do not name them.
  const Files tree = {{kConfigName, "{}"},          {"a/tool.exe", "a"}, {"b/tool.exe", "b"},
                      {".hidden/x", "x"},           {"dir/sub/f", "f"},  {"link", "->a/tool.exe"},
                      {"dirlink", "->dir"},         {"bad\xff", "x"}};
  // A title starts at the last component of the input: a/tool.exe becomes tool.exe, and dir/sub/
  // gives sub/f. The file f is thus packed twice, since ./dir/. also yields dir/sub/f. Hidden
  // names are accepted when given explicitly. Paths that end in no usable name are refused, and
  // those rows name no configuration, so this error has to come before the count of configuration
  // files.
  const Case cases[] = {
      {"files and directories by their final names",
       tree, {kConfigName, "a/tool.exe", ".hidden", "dir/sub/", "./dir/."}, "",
       {{".hidden/x", kOctet}, {"dir/sub/f", kOctet}, {"sub/f", kOctet}, {"tool.exe", kOctet}}},
      {"duplicate titles", tree, {kConfigName, "a/tool.exe", "b/tool.exe"},
       "duplicate payload title tool.exe", {}},
      {"links given explicitly are skipped", tree, {kConfigName, "link", "dirlink"}, "", {}},
      {"..", tree, {".."}, "invalid input path ..", {}},
      {"a/..", tree, {"a/.."}, "invalid input path a/..", {}},
      {"root", tree, {"/"}, "invalid input path /", {}},
      {"empty", tree, {""}, "invalid input path ", {}},
      {".", tree, {"."}, "invalid input path .", {}},
      {"final name not UTF-8", tree, {"bad\xff"}, "invalid input path bad\xff", {}},
      {"missing", tree, {"nothing"},
       "read input $ROOT/nothing: No such file or directory (os error 2)", {}},
  };
  for (const Case& c : cases) run(c);
}

TEST(PackageBuilder, MissingInputDirectory) {
  test::TempDir dir;
  auto built = build_app_package_from_dir(dir / "none");
  ASSERT_FALSE(built);
  // The message carries the full path and the system's error text, unlike a missing explicit
  // input, whose message begins with "read input".
  EXPECT_EQ(built.error().message(),
            "read " + (dir / "none").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(built.error().kind(), AppErrorKind::Io);
}

// Pins the manifest byte for byte. It is compared as text, so the order of members and the lack of
// spaces count: a harmless-looking change in the writer would alter the digest by which a package
// is known.
TEST(PackageBuilder, GoldenManifest) {
  test::TempDir dir;
  make_tree(dir.path(), {{kConfigName, std::string(kConfig)},
                         {"bin/tool", "#!/bin/sh\necho hi\n"},
                         {"annotations.json", R"({"org.example.team":"infra"})"}});
  auto built = build_app_package_from_dir(dir.path());
  ASSERT_TRUE(built) << built.error().message();
  // The layer size 18 is the length of the two script lines with their line feeds. The user's
  // annotation is merged with the chunker entry, which says "none" because nothing is chunked.
  EXPECT_EQ(
      built->manifest,
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("artifactType":"application/vnd.qelvo.app.v1","config":{"mediaType":)"
      R"("application/vnd.qelvo.app.config.v1+json","digest":)"
      R"("sha256:586c8fa13650b7d3a09ed395ce2ef57b8c842b5fc39f2e8a2e4cb47604de2757","size":35},)"
      R"("layers":[{"mediaType":"application/octet-stream","digest":)"
      R"("sha256:299001868fb8c02fd431c336c6d058f5558c5dff5b5af5e6fe04b870a6a9cbba","size":18,)"
      R"("annotations":{"org.opencontainers.image.title":"bin/tool"}}],)"
      R"("annotations":{"org.example.team":"infra","vnd.qelvo.chunker":"none"}})");
  // Written out as a literal and not computed with sha256_digest, so a change in the digest code
  // shows up here too.
  EXPECT_EQ(built->manifest_digest,
            "sha256:c5f91675f1dede4227cae01e6ddbbe684d169920716e305de91ef44912830621");
  EXPECT_EQ(built->artifact_type, "application/vnd.qelvo.app.v1");
  EXPECT_EQ(built->config_media_type, "application/vnd.qelvo.app.config.v1+json");
  EXPECT_EQ(built->config_name, kConfigName);
  // The configuration is kept as the bytes of the file, not written anew from the parsed JSON.
  EXPECT_EQ(built->config, kConfig);
  EXPECT_FALSE(built->chunked);
}

TEST(PackageBuilder, ConfigAloneHasEmptyLayersAndTheChunkerAnnotation) {
  test::TempDir dir;
  make_tree(dir.path(), {{kConfigName, "{}"}});
  auto built = build_app_package_from_dir(dir.path());
  ASSERT_TRUE(built) << built.error().message();
  // With no payload the list of layers is still written as [], not omitted, and the chunker entry
  // appears without any user annotations. Only this tail is searched for, as the parts before it
  // are covered by GoldenManifest.
  EXPECT_NE(built->manifest.find(R"("layers":[],"annotations":{"vnd.qelvo.chunker":"none"}})"),
            std::string::npos)
      << built->manifest;
}

// Chunking starts at exactly 8 MiB: edge.bin has 8388608 bytes and is chunked, small.bin has one
// byte less and is not. A package of the type "download" stays whole unless chunk_downloads is set
// as well.
TEST(PackageBuilder, ChunkingOfLargePayloads) {
  test::TempDir dir;
  const std::string disk = random_bytes(9 << 20, 1);
  const std::string exactly = random_bytes(8 << 20, 2);
  make_tree(dir / "app", {{kConfigName, "{}"},
                          {"disk.qcow2", disk},
                          {"edge.bin", exactly},
                          {"small.bin", random_bytes((8 << 20) - 1, 3)}});
  make_tree(dir / "download", {{"download.config.v1.json", "{}"}, {"disk.qcow2", disk}});
  // The layers flags follow the sorted titles: disk.qcow2, edge.bin, small.bin.
  const struct {
    std::string name;
    fs::path root;
    PackageOptions options;
    bool chunked;
    std::vector<bool> layers;
  } cases[] = {
      {"off", dir / "app", {}, false, {false, false, false}},
      {"on", dir / "app", {.chunked = true}, true, {true, true, false}},
      {"on, no probe", dir / "app", {.chunked = true, .skip_probe = true}, true, {true, true, false}},
      {"download", dir / "download", {.chunked = true}, false, {false}},
      {"download chunked", dir / "download", {.chunked = true, .chunk_downloads = true}, true, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_app_package(c.root, {}, c.options);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->chunked, c.chunked);
    // Guards the indexing below and the access to the first layer after the loop.
    ASSERT_EQ(built->layers.size(), c.layers.size());
    bool any = false;
    for (std::size_t i = 0; i < c.layers.size(); ++i) {
      const PackageLayer& layer = built->layers[i];
      SCOPED_TRACE(layer.title);
      EXPECT_EQ(layer.chunked, c.layers[i]);
      any = any || layer.chunked;
      // Size and digest describe the blob as stored, which for a chunked layer is not the content
      // of the file.
      EXPECT_EQ(layer.size, layer.blob.size());
      EXPECT_EQ(layer.digest, sha256_digest(layer.blob));
      // A chunked layer keeps its original media type with a suffix and has three annotations of
      // its own; the descriptor adds the title as the fourth.
      if (layer.chunked) {
        EXPECT_TRUE(layer.media_type.ends_with("+zstd-chunked")) << layer.media_type;
        EXPECT_EQ(layer.annotations.size(), 3u);
        EXPECT_EQ(layer.annotations.at("org.qelvo.chunked.version"), "1");
        EXPECT_EQ(layer_descriptor(layer).annotations.size(), 4u);
      } else {
        EXPECT_TRUE(layer.annotations.empty());
      }
    }
    // In both trees disk.qcow2 is the first title, so index 0 is the disk image.
    if (c.layers[0]) {
      EXPECT_EQ(built->layers[0].media_type, "application/x-qcow2+zstd-chunked");
    }
    auto manifest = parse_image_manifest(built->manifest);
    ASSERT_TRUE(manifest);
    // Follows from what was really chunked, not from the option: the download row asks for
    // chunking and still gets "none".
    EXPECT_EQ(manifest->annotations.at("vnd.qelvo.chunker"), any ? "zstd-chunked" : "none");
    // The same files give the same bytes.
    auto again = build_app_package(c.root, {}, c.options);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->manifest, built->manifest);
    EXPECT_EQ(again->manifest_digest, built->manifest_digest);
  }
}

// The title is split at the first ".config.v". In a.config.v1.config.v2.json the name is therefore
// "a" and the version "1.config.v2", while in my.app.config.v1.json the name keeps its dot. An
// empty name or version, a slash, or a difference in case means it is no configuration file.
TEST(PackageBuilder, ConfigurationFileNames) {
  const struct {
    std::string title;
    std::string artifact_type;  // "" when not a configuration file
    std::string config_media_type;
  } cases[] = {
      {"app.config.v1.json", "application/vnd.qelvo.app.v1", "application/vnd.qelvo.app.config.v1+json"},
      {"my.app.config.v1.json", "application/vnd.qelvo.my.app.v1",
       "application/vnd.qelvo.my.app.config.v1+json"},
      {"app.config.vbeta.json", "application/vnd.qelvo.app.vbeta",
       "application/vnd.qelvo.app.config.vbeta+json"},
      {"a.config.v1.config.v2.json", "application/vnd.qelvo.a.v1.config.v2",
       "application/vnd.qelvo.a.config.v1.config.v2+json"},
      {"download.config.v1.json", "application/vnd.qelvo.download.v1",
       "application/vnd.qelvo.download.config.v1+json"},
      {".config.v1.json", "", ""},
      {"app.config.v.json", "", ""},
      {"app.config.v1.JSON", "", ""},
      {"app.configv1.json", "", ""},
      {"sub/app.config.v1.json", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The path is the same for each row, so the result can depend on the title alone.
    auto config = package_media_types(PackageInput{.title = c.title, .path = "/x"});
    if (c.artifact_type.empty()) {
      EXPECT_FALSE(config);
      continue;
    }
    ASSERT_TRUE(config);
    EXPECT_EQ(config->name, c.title);
    EXPECT_EQ(config->artifact_type, c.artifact_type);
    EXPECT_EQ(config->config_media_type, c.config_media_type);
  }
}

TEST(PackageBuilder, DescriptorsAndNames) {
  // Built by hand with a digest and size that match no content, since making a descriptor only
  // passes them on.
  PackageLayer layer{.title = "bin/tool",
                     .media_type = kOctet,
                     .digest = "sha256:00",
                     .size = 3,
                     .annotations = {{"k", "v"}},
                     .executable = true};
  PackageDescriptor descriptor = layer_descriptor(layer);
  std::string written;
  serialize_descriptor_fields(descriptor, written);
  // The layer's own annotation is joined by the title and the executable flag, and the keys come
  // out sorted: k, org, vnd.
  EXPECT_EQ(written,
            R"({"mediaType":"application/octet-stream","digest":"sha256:00","size":3,)"
            R"("annotations":{"k":"v","org.opencontainers.image.title":"bin/tool",)"
            R"("vnd.qelvo.file.executable":"true"}})");
  EXPECT_EQ(dotted_name("a", "b"), "a.b");
  // An empty part on either side gives no name at all, instead of one that begins or ends with a
  // dot.
  EXPECT_EQ(dotted_name("", "b"), std::nullopt);
  EXPECT_EQ(dotted_name("a", ""), std::nullopt);
}

}  // namespace
}  // namespace qel::app
