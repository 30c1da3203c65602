// Pulls of app artifacts pushed to a real docker-registry, cross-checked with skopeo.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "app/chunked/writer.h"
#include "app/pull/blob_cache.h"
#include "app/process/run_blocking.h"
#include "app/pull/pull.h"
#include "rt/fs.h"
#include "tests/app/pull/pull_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/registry/docker_registry.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using test::DockerRegistry;
using testing::ev;
using testing::EventLog;
using testing::IndexEntry;
using testing::TestArtifact;
using testing::TestLayer;

// Runs pulls end to end: tests build artifacts in memory, push them to a real registry, pull them
// into a temporary directory, and compare the files, result fields, events and error texts with
// exact expectations. The fixture gives its tests one registry, one temporary directory, one blob
// cache under that directory and one event log, which the client fills as it works. Taking the
// events empties the log, so a test takes them between pulls to keep one pull's events apart from
// the next. Tests that need an empty cache or a different size limit build a client of their own
// against the same registry.
constexpr std::string_view kGzipType = "application/vnd.oci.image.layer.v1.tar+gzip";
// The start of a gzip stream: written as fetched, never inflated.
const std::string kGzipBytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x02\x03", 13);

// A failed read gives a marker text instead of an error, so a missing file shows up as a plain
// mismatch in the comparison that called this.
std::string file(const fs::path& path) { return rt::read_file(path).value_or("<unreadable>"); }

// The text is parsed by sh, so pipes work, and paths joined into it must hold no spaces or shell
// characters. HOME points into the registry's directory, which keeps the tools away from the
// user's own settings there.
test::ProcessResult shell(const DockerRegistry& registry, const std::string& command) {
  test::ProcessOptions options;
  options.env["HOME"] = registry.dir().string();
  return test::run_process({"sh", "-c", command}, options);
}

// GoogleTest builds a new fixture for each test, so the cache and the log start empty and tags
// such as "1.0" can be reused from test to test.
struct DockerPull : ::testing::Test {
  DockerRegistry registry;
  test::TempDir dir;
  EventLog log;
  // Must stay below the three members above: members are initialised in declaration order, and
  // this one uses the registry's host, the directory's path and the log's address. It is also
  // destroyed first, while the log it points to still exists.
  RegistryClient client = testing::pull_client(registry.host(), dir / "cache", &log);

  // A failed push is recorded with the registry's own log, but does not stop the test: ASSERT
  // macros cannot be used in a function that returns a value. The caller then gets an empty
  // digest.
  std::string push(const TestArtifact& artifact, const std::string& repository = "team/app",
                   const std::string& tag = "1.0") {
    auto digest = testing::push_artifact(client, repository, artifact, tag);
    EXPECT_TRUE(digest) << digest.error().message() << "\n" << registry.log();
    return digest.value_or("");
  }
  // Takes the index body as ready text, so a test can push shapes that no artifact would produce,
  // such as an index inside an index. The children are pushed beforehand, as a registry can refuse
  // an index naming manifests it does not hold.
  std::string push_index(const std::string& body, const std::string& tag) {
    auto digest = testing::push_document(client, "team/app", tag, std::string(testing::kIndexType), body);
    EXPECT_TRUE(digest) << digest.error().message() << "\n" << registry.log();
    return digest.value_or("");
  }
  // Pushes the manifest under its own digest; the manifest's text.
  std::string push_child(const TestArtifact& artifact) {
    const std::string manifest = artifact.manifest();
    // The digest takes the place of the tag, so the child is reachable just as an index entry
    // names it.
    push(artifact, "team/app", sha256_digest(manifest));
    return manifest;
  }
};

// The layers are listed out of title order, and one annotation carries the vnd.qelvo. prefix, so
// that sorting and filtering both show in the results.
TEST_F(DockerPull, ArtifactFilesAnnotationsAndEvents) {
  const TestArtifact artifact{
      .layers = {{.title = "b.txt", .bytes = "bee\n"},
                 {.title = "a/c.txt", .bytes = "sea\n",
                  .annotations = {{"vnd.qelvo.file.executable", "true"}}},
                 {.title = "layer.tar.gz", .bytes = kGzipBytes, .media_type = std::string(kGzipType)}},
      .annotations = {{"b", "2"}, {"a", "1"}, {"vnd.qelvo.y", "hidden"}}};
  const std::string digest = push(artifact);
  const fs::path out = dir / "out";

  auto pulled = testing::pull(client, "team/app", "1.0", out);
  ASSERT_TRUE(pulled) << pulled.error().message();
  const std::string config = sha256_digest(artifact.config);
  const std::string a = sha256_digest("sea\n"), b = sha256_digest("bee\n");
  const std::string gz = sha256_digest(kGzipBytes);
  EXPECT_EQ(pulled->manifest_digest, digest);
  EXPECT_EQ(pulled->platform_text, "any");
  EXPECT_EQ(pulled->config_media_type, kAppConfigMediaType);
  EXPECT_EQ(pulled->config_bytes, artifact.config);
  // The config comes first, then the layers by title: "a/c.txt", "b.txt", "layer.tar.gz", although
  // the manifest lists b.txt first.
  EXPECT_EQ(pulled->blob_digests, (std::vector<std::string>{config, a, b, gz}));
  // Three layers, the config and annotations.json. The last has no blob behind it, hence five
  // files from four blobs.
  EXPECT_EQ(pulled->files_written, 5u);
  EXPECT_EQ(file(out / "app.config.v1.json"), artifact.config);
  // Keys are sorted, the vnd.qelvo.y entry is left out, and there is no newline at the end.
  EXPECT_EQ(file(out / "annotations.json"), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
  EXPECT_EQ(file(out / "a/c.txt"), "sea\n");
  EXPECT_EQ(file(out / "b.txt"), "bee\n");
  EXPECT_EQ(file(out / "layer.tar.gz"), kGzipBytes);

  // The events of a blob that comes from the registry. For blobs this small the progress is one
  // report at zero and one at the full size; a larger blob could report sizes in between.
  auto downloaded = [](const std::string& blob, std::uint64_t size) {
    return std::vector<PullEvent>{ev(PullProgress{0, size}, blob, PullStage::Blob),
                                  ev(PullProgress{size, size}, blob, PullStage::Blob),
                                  ev(PullVerifying{}, blob, PullStage::Blob),
                                  ev(PullWriting{}, blob, PullStage::Blob),
                                  ev(PullDone{}, blob, PullStage::Blob)};
  };
  auto written = [](const std::string& name) {
    return std::vector<PullEvent>{ev(PullWriting{}, name, PullStage::File),
                                  ev(PullDone{}, name, PullStage::File)};
  };
  // Puts the manifest's two events in front of the given parts. Comparing the whole list also pins
  // the order between blobs and files, not just the events within each.
  auto sequence = [&](const std::vector<std::vector<PullEvent>>& parts) {
    std::vector<PullEvent> all{ev(PullProgress{}, "1.0", PullStage::Manifest),
                               ev(PullDone{}, "1.0", PullStage::Manifest)};
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // The file order is the config, the annotations, then the titles sorted. This is an initializer
  // list whose elements live as long as the variable, so both pulls below can copy from it.
  const auto writes = {written("app.config.v1.json"), written("annotations.json"),
                       written("a/c.txt"), written("b.txt"), written("layer.tar.gz")};
  // The blob parts go in before the file parts: every blob is fetched before the first file is
  // written. The two text layers are 4 bytes each, three letters and a newline.
  std::vector<std::vector<PullEvent>> parts{downloaded(config, artifact.config.size()),
                                            downloaded(a, 4), downloaded(b, 4),
                                            downloaded(gz, kGzipBytes.size())};
  parts.insert(parts.end(), writes.begin(), writes.end());
  EXPECT_EQ(log.take(), sequence(parts));

  // Again, overwriting: every blob comes from the cache.
  auto again = testing::pull(client, "team/app", "1.0", out, true);
  ASSERT_TRUE(again) << again.error().message();
  // A cached blob is verified again before it counts as a hit, and it reports neither progress nor
  // a blob write.
  auto cached = [](const std::string& blob) {
    return std::vector<PullEvent>{ev(PullVerifying{}, blob, PullStage::Blob),
                                  ev(PullCacheHit{}, blob, PullStage::Blob)};
  };
  parts = {cached(config), cached(a), cached(b), cached(gz)};
  parts.insert(parts.end(), writes.begin(), writes.end());
  EXPECT_EQ(log.take(), sequence(parts));
  // The lookup answers with this test's cache directory whatever it is asked, so no other cache is
  // scanned. Four entries are the config and three layers; the second pull added none.
  EXPECT_EQ(scan_blob_cache([&](std::string_view) { return (dir / "cache").string(); })->blob_count, 4u);

  // Another client reads the same manifest digest and the same blobs.
  const std::string ref = registry.host() + "/team/app:1.0";
  // The raw manifest bytes are hashed, because the digest covers the exact text and reformatted
  // JSON would give another value. The exit code is that of sha256sum, the last command in the
  // pipe; if skopeo fails, the digest comparison below shows it.
  auto inspected = shell(registry, "skopeo inspect --raw --tls-verify=false docker://" + ref + " | sha256sum");
  ASSERT_EQ(inspected.exit_code, 0) << inspected.err;
  // sha256sum prints 64 hex digits followed by a file name, so the first 64 characters are the
  // digest.
  EXPECT_EQ("sha256:" + inspected.out.substr(0, 64), pulled->manifest_digest);
  const fs::path layout = dir / "oci";
  auto copied = shell(registry, "skopeo copy --src-tls-verify=false docker://" + ref + " oci:" +
                                    layout.string() + ":1.0");
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  const std::pair<std::string, fs::path> blobs[] = {
      {config, out / "app.config.v1.json"}, {a, out / "a/c.txt"}, {b, out / "b.txt"},
      {gz, out / "layer.tar.gz"}};
  for (const auto& [blob, ours] : blobs) {
    // An OCI layout names blob files by the hex digits alone, so the seven characters of "sha256:"
    // are cut off.
    auto same = shell(registry, "cmp " + (layout / "blobs/sha256" / blob.substr(7)).string() + " " +
                                    ours.string());
    EXPECT_EQ(same.exit_code, 0) << blob << same.out << same.err;
  }
}

TEST_F(DockerPull, IndexesResolveToOnePlatform) {
  // Without a requested platform a larger index gives this node's own: Linux on this
  // machine's architecture.
  const std::string own_arch = testing::own_architecture();
  // In the tagged indexes with two platforms the entry for this node never comes first, or needs a
  // variant, so a pull that simply took the first entry would fail the cases below.
  const std::string own = "linux/" + own_arch, other = "linux/" + testing::other_architecture();
  const Platform windows{"windows", "amd64", ""}, linux_own{"linux", own_arch, ""};
  const Platform linux_other{"linux", testing::other_architecture(), ""};
  const Platform linux_own_v2{"linux", own_arch, "v2"};
  // The title is repeated in the bytes, so the file's content tells which child was pulled. The
  // child's annotation would show up in annotations.json if it were used in place of the index's.
  auto artifact = [](std::string title) {
    return TestArtifact{.layers = {{.title = title, .bytes = title + " bytes"}},
                        .annotations = {{"child", "not used"}}};
  };
  const std::string win = push_child(artifact("w.txt"));
  const std::string lin = push_child(artifact("l.txt"));
  const std::string oth = push_child(artifact("o.txt"));
  const std::string variant = push_child(artifact("v.txt"));
  const std::map<std::string, std::string> index_annotations{
      {"org.opencontainers.image.description", "two"}, {"vnd.qelvo.z", "r"}};
  // The digest is kept so that the first case can pull the index by digest; the other cases use
  // tags.
  const std::string both = push_index(
      testing::index_document({{.manifest = win, .platform = windows},
                               {.manifest = lin, .platform = linux_own}},
                              index_annotations),
      "both");
  push_index(testing::index_document({{.manifest = oth, .platform = linux_other},
                                      {.manifest = lin, .platform = linux_own}},
                                     index_annotations),
             "arches");
  // The entry for this architecture asks for variant v2. A pull with no requested platform does
  // not settle for it and fails, listing "/v2" among the available platforms.
  push_index(testing::index_document({{.manifest = variant, .platform = linux_own_v2},
                                      {.manifest = win, .platform = windows}}),
             "variant");
  // One entry, for the other architecture. With no platform requested it is taken even though it
  // does not match this node; requesting this node's platform explicitly fails.
  const std::string single = testing::index_document({{.manifest = oth, .platform = linux_other}});
  push_index(single, "single");
  // The child is the single-entry index pushed above, so resolving it yields an index again, which
  // is refused rather than followed further.
  push_index(testing::index_document(
                 {{.manifest = single, .media_type = std::string(testing::kIndexType)}}),
             "nested");

  // A case without a manifest digest is expected to fail, and its result is then the full error
  // text. The available platforms appear in index order, not sorted.
  const struct {
    std::string reference;
    std::optional<std::string> platform;
    std::string result;  // the file pulled, or the error text
    std::string manifest_digest = "";
    std::string platform_text = "";
  } cases[] = {
      {both, {}, "l.txt", sha256_digest(lin), own},
      {"arches", {}, "l.txt", sha256_digest(lin), own},
      {"arches", other, "o.txt", sha256_digest(oth), other},
      {"both", "windows/amd64", "w.txt", sha256_digest(win), "windows/amd64"},
      {"single", {}, "o.txt", sha256_digest(oth), other},
      {"variant", {}, "no matching platform; available: " + own + "/v2, windows/amd64"},
      {"both", "linux/s390x", "no matching platform; available: windows/amd64, " + own},
      {"single", own, "no matching platform; available: " + other},
      {"nested", {}, "image index child resolved to another index"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference + " " + c.platform.value_or("<none>"));
    // A new destination for each case, since a file left by an earlier case would make a pull
    // without force fail.
    const fs::path out = dir / std::to_string(n++);
    auto pulled = testing::pull(client, "team/app", c.reference, out, false, c.platform);
    if (c.manifest_digest.empty()) {
      ASSERT_FALSE(pulled);
      EXPECT_EQ(pulled.error().message(), c.result);
      // The failure belongs to the manifest stage and names the reference as given, tag or digest.
      EXPECT_EQ(log.take().back(), ev(PullFailed{c.result}, c.reference, PullStage::Manifest));
      continue;
    }
    ASSERT_TRUE(pulled) << pulled.error().message();
    log.take();
    EXPECT_EQ(pulled->manifest_digest, c.manifest_digest);
    EXPECT_EQ(pulled->platform_text, c.platform_text);
    EXPECT_EQ(file(out / c.result), c.result + " bytes");
    // The index's annotations, not the child's.
    if (c.reference != "single") {
      EXPECT_EQ(file(out / "annotations.json"),
                "{\n  \"org.opencontainers.image.description\": \"two\"\n}");
    } else {
      EXPECT_FALSE(fs::exists(out / "annotations.json"));
    }
  }
}

TEST_F(DockerPull, ChunkedReservedAndOversizedLayers) {
  std::string payload;
  // Builds just over 600,000 bytes of varied lines: the numbers run 0, 919, 838 and so on,
  // repeating after 1000 lines. About 67,000 lines are needed, so the product stays well within an
  // int.
  for (int i = 0; payload.size() < 600'000; ++i) payload += "line " + std::to_string(i * 7919 % 1000) + "\n";
  // The payload is larger than the biggest of these sizes, 393,216, so that it is split.
  const ChunkedWriterSettings small{.chunk_sizes = {131'072, 196'608, 393'216}};
  auto layer = encode_chunked_layer(payload, {}, small);
  ASSERT_TRUE(layer) << layer.error().text();
  // With a single entry the pull would not have to join chunks, and the comparison below would
  // prove much less.
  ASSERT_GT(layer->toc.entries.size(), 1u);
  const std::string chunked_type = "application/vnd.qelvo.file.v1+zstd-chunked";
  const TestArtifact chunked{
      .layers = {{.title = "data.txt", .bytes = layer->blob, .media_type = chunked_type,
                  .annotations = chunked_layer_annotations(*layer)}}};
  push(chunked, "team/app", "chunked");
  auto pulled = testing::pull(client, "team/app", "chunked", dir / "out");
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(pulled->blob_digests.back(), layer->digest);
  ASSERT_TRUE(rt::write_file_atomic(dir / "original", payload, fs::perms::owner_all));
  // cmp names the first differing byte, where a failed string comparison would print two texts of
  // 600,000 bytes.
  auto same = shell(registry, "cmp " + (dir / "original").string() + " " + (dir / "out/data.txt").string());
  EXPECT_EQ(same.exit_code, 0) << same.out << same.err;

  // A chunked layer whose annotations do not pin its TOC.
  TestArtifact unpinned = chunked;
  // The title is a separate field and stays, so the pull gets past the title check and fails on
  // the missing chunk annotation.
  unpinned.layers[0].annotations.clear();
  push(unpinned, "team/app", "unpinned");

  // A plain layer streams to disk: the memory limit does not bound it.
  const TestArtifact plain{.layers = {{.title = "big.bin", .bytes = std::string(256 << 10, 'b')}}};
  push(plain, "team/app", "plain");
  {
    test::TempDir cache;
    auto limited = testing::pull_client(registry.host(), cache.path(), &log, 4096);
    auto pulled = testing::pull(limited, "team/app", "plain", dir / "plain");
    ASSERT_TRUE(pulled) << pulled.error().message();
    // Compared inside EXPECT_TRUE so that a failure does not print both 256 KiB strings.
    EXPECT_TRUE(file(dir / "plain/big.bin") == plain.layers[0].bytes);
    log.take();
  }

  const std::string reserved_type = "application/vnd.qelvo.file.v1";
  // The plain layer "a" sorts before "old", yet the pull must fail with nothing written.
  const TestArtifact reserved{.layers = {{.title = "a", .bytes = "aaa"},
                                         {.title = "old", .bytes = "old", .media_type = reserved_type}}};
  push(reserved, "team/app", "reserved");

  // The first two cases have a 1 GiB limit, so size plays no part in them. The last two sit on the
  // boundary: a limit equal to the blob's size lets the download through and fails on the decoded
  // size, while one byte less already fails on the blob itself.
  const struct {
    std::string tag;
    std::uint64_t limit;
    std::string error;
  } cases[] = {
      {"unpinned", 1 << 30, "chunked layer is missing annotation "},
      {"reserved", 1 << 30,
       "payload old uses unsupported media type " + reserved_type +
           "; this client cannot decode it (re-push the artifact in the current format)"},
      // The blob fits; its decoded payload does not.
      {"chunked", layer->blob.size(),
       "chunked layer " + layer->digest + " decodes to " + std::to_string(payload.size()) +
           " bytes, over the " + std::to_string(layer->blob.size()) + "-byte limit"},
      {"chunked", layer->blob.size() - 1,
       "read registry blob /v2/team/app/blobs/" + layer->digest + ": blob exceeds the " +
           std::to_string(layer->blob.size() - 1) + "-byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " " + std::to_string(c.limit));
    // The fixture's cache already holds the "chunked" layer from the pull above. An empty cache
    // makes each case download, which the blob size case depends on.
    test::TempDir cache;
    auto limited = testing::pull_client(registry.host(), cache.path(), &log, c.limit);
    auto failed = testing::pull(limited, "team/app", c.tag, dir / c.tag);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::Other);
    // Only the start is compared, because the "unpinned" message goes on with the annotation's
    // name.
    EXPECT_TRUE(failed.error().message().starts_with(c.error)) << failed.error().message();
    // The destination itself must not exist: these errors arise before any directory is made.
    EXPECT_FALSE(fs::exists(dir / c.tag));
    // Nothing is fetched for a reserved layer.
    for (const PullEvent& event : log.take()) EXPECT_NE(event.subject, sha256_digest("old"));
  }
}

TEST_F(DockerPull, TitlesAreCheckedAndOrdered) {
  // The empty title is set through the annotation itself, which keeps it apart from the layer with
  // no title at all; the two give different errors. Most bad titles are refused before anything is
  // written, whereas "./a" gets as far as the writing stage.
  const struct {
    std::vector<TestLayer> layers;
    std::string error;  // empty: success
    std::vector<std::string> fetched_first = {};
  } cases[] = {
      // "x" comes after "a" in title order: a's blob is fetched before the duplicate shows.
      {{{.title = "x", .bytes = "x1"}, {.title = "a", .bytes = "a"}, {.title = "x", .bytes = "x2"}},
       "duplicate payload title x", {"a"}},
      {{{.title = "", .bytes = "n", .annotations = {{std::string(kTitleAnnotation), ""}}}},
       "invalid payload title "},
      {{{.title = "/etc/x", .bytes = "n"}}, "invalid payload title /etc/x"},
      {{{.title = "a//b", .bytes = "n"}}, "invalid payload title a//b"},
      {{{.title = "a/", .bytes = "n"}}, "invalid payload title a/"},
      {{{.title = "ok", .bytes = "ok"}, {.title = "a/../b", .bytes = "n"}}, "invalid payload title a/../b"},
      {{{.bytes = "untitled"}}, "payload layer is missing title"},
      // Found only when written: the config is already there.
      {{{.title = "./a", .bytes = "n"}}, "invalid payload title ./a"},
      {{{.title = "a/./b", .bytes = "ab"}}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = "t" + std::to_string(n++);
    SCOPED_TRACE(tag + " " + c.error);
    const TestArtifact artifact{.layers = c.layers};
    push(artifact, "team/app", tag);
    const fs::path out = dir / tag;
    auto pulled = testing::pull(client, "team/app", tag, out);
    // Taken before the outcome is checked, so that the next case starts with an empty log
    // whichever branch this one follows.
    const auto events = log.take();
    if (c.error.empty()) {
      ASSERT_TRUE(pulled) << pulled.error().message();
      // A "." inside the title is accepted and drops out of the path: "a/./b" is written as a/b.
      EXPECT_EQ(file(out / "a/b"), "ab");
      continue;
    }
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error(), AppError(AppErrorKind::Other, c.error));
    // Looks for the finished download among the events. For titles x, a, x the sorted order is a,
    // x, x, so the blob "a" is complete before the second x is met.
    for (const std::string& bytes : c.fetched_first) {
      EXPECT_NE(std::find(events.begin(), events.end(),
                          ev(PullDone{}, sha256_digest(bytes), PullStage::Blob)),
                events.end());
    }
    // The one failure here that leaves files behind: the config is written first, then "./a" is
    // refused, so the last event is at file stage and carries the title.
    if (c.layers.front().title == "./a") {
      EXPECT_EQ(file(out / "app.config.v1.json"), artifact.config);
      EXPECT_EQ(events.back(), ev(PullFailed{c.error}, "./a", PullStage::File));
    } else {
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST_F(DockerPull, ExistingFilesAndLinksAtTargets) {
  // The existing file will be the middle one in title order, so the test sees both what was
  // written before the failure and what was not reached.
  const TestArtifact artifact{.layers = {{.title = "a.txt", .bytes = "new a"},
                                         {.title = "b.txt", .bytes = "new b"},
                                         {.title = "c.txt", .bytes = "new c"}}};
  push(artifact);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  ASSERT_TRUE(rt::write_file_atomic(out / "b.txt", "old b", fs::perms::owner_all));

  auto refused = testing::pull(client, "team/app", "1.0", out);
  const AppError exists(AppErrorKind::AlreadyExists,
                        (out / "b.txt").string() + " already exists; use --force to overwrite");
  EXPECT_EQ(refused.error(), exists);
  EXPECT_EQ(log.take().back(), ev(PullFailed{exists.message()}, "b.txt", PullStage::File));
  // A refused pull is not rolled back: the config and a.txt stay, b.txt keeps its old content, and
  // c.txt was never reached.
  EXPECT_EQ(file(out / "app.config.v1.json"), artifact.config);
  EXPECT_EQ(file(out / "a.txt"), "new a");
  EXPECT_EQ(file(out / "b.txt"), "old b");
  EXPECT_FALSE(fs::exists(out / "c.txt"));

  // With force, a link at a target is replaced; the file it points to is untouched.
  ASSERT_TRUE(rt::write_file_atomic(dir / "outside", "outside", fs::perms::owner_all));
  // The refused pull left the old b.txt in place, and create_symlink throws if the name is taken.
  fs::remove(out / "b.txt");
  fs::create_symlink(dir / "outside", out / "b.txt");
  // Force is needed for the config and a.txt as well, which the refused pull already wrote.
  auto forced = testing::pull(client, "team/app", "1.0", out, true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_FALSE(fs::is_symlink(out / "b.txt"));
  EXPECT_EQ(file(out / "b.txt"), "new b");
  EXPECT_EQ(file(dir / "outside"), "outside");
  EXPECT_EQ(file(out / "c.txt"), "new c");
}

// Uses lstat, so a symbolic link gives its own inode and cannot pass for the file it points to. If
// the call fails the test records it, and the zeroed struct yields 0.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The arguments exclude the program's name: with {"x"}, the script sees x as $1.
ProcessCommand command(const fs::path& program, std::vector<std::string> args) {
  ProcessCommand c;
  c.program = program.string();
  c.args = std::move(args);
  return c;
}

// Programs an artifact ships can be run: a layer annotated executable is written 0755, every
// other file 0644. A downloaded payload's first output is its verified cache entry itself (no
// copy); every other output of the same blob (another title, another pull) is a file of its
// own, so outputs never share content or mode.
TEST_F(DockerPull, ExecutablePayloadsRunAndOutputsShareNoFile) {
  const std::string script = "#!/bin/sh\necho \"ran $1\"\n";
  const std::string program = file("/bin/true");
  const std::map<std::string, std::string> executable{{std::string(kExecutableAnnotation), "true"}};
  // run.sh and run.txt have the same bytes and so one blob, but need different modes. A mode
  // belongs to the inode, so two hard links could not satisfy both. The value "TRUE" does not
  // count as executable.
  const TestArtifact artifact{
      .layers = {{.title = "bin/true", .bytes = program, .annotations = executable},
                 {.title = "run.sh", .bytes = script, .annotations = executable},
                 {.title = "run.txt", .bytes = script},
                 {.title = "odd", .bytes = "odd",
                  .annotations = {{std::string(kExecutableAnnotation), "TRUE"}}}},
      .annotations = {{"a", "1"}}};
  push(artifact);
  const fs::path first = dir / "first", second = dir / "second";
  ASSERT_TRUE(testing::pull(client, "team/app", "1.0", first)) << registry.log();
  // The blobs are cached by now, so this pull covers outputs made from existing cache entries.
  ASSERT_TRUE(testing::pull(client, "team/app", "1.0", second));

  const std::pair<std::string, mode_t> modes[] = {
      {"app.config.v1.json", 0644}, {"annotations.json", 0644}, {"bin/true", 0755},
      {"run.sh", 0755},             {"run.txt", 0644},          {"odd", 0644}};
  for (const fs::path& out : {first, second}) {
    for (const auto& [name, mode] : modes) EXPECT_EQ(test::file_mode(out / name), mode) << out / name;
    auto ran = run_captured(command(out / "bin/true", {}), std::chrono::seconds(30));
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(ran->status.success()) << ran->status.text();
    auto script_ran = run_captured(command(out / "run.sh", {"x"}), std::chrono::seconds(30));
    ASSERT_TRUE(script_ran) << script_ran.error().message();
    EXPECT_EQ(script_ran->out, "ran x\n");
    // The same script without an execute bit. The kernel refuses to start it, even for root, so
    // the run returns an error instead of an exit status.
    auto refused = run_captured(command(out / "run.txt", {}), std::chrono::seconds(30));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Permission denied"), std::string::npos);
  }

  const fs::path entries = dir / "cache/blobs/sha256";
  const ino_t script_entry = inode_of(entries / sha256_digest(script).substr(7));
  // An equal inode means a hard link to the cache entry. run.sh gets it rather than run.txt
  // because it comes first in title order.
  EXPECT_EQ(inode_of(first / "run.sh"), script_entry);
  EXPECT_EQ(inode_of(first / "bin/true"), inode_of(entries / sha256_digest(program).substr(7)));
  std::set<ino_t> script_files;
  for (const fs::path& out : {first, second}) {
    for (const char* name : {"run.sh", "run.txt"}) script_files.insert(inode_of(out / name));
  }
  // Two destinations with two names each give four different inodes, though all four files have
  // the same bytes.
  EXPECT_EQ(script_files.size(), 4u);
  EXPECT_NE(inode_of(second / "bin/true"), inode_of(first / "bin/true"));
}

// A directory link planted in the destination is never followed: the pull fails before its
// first write, and nothing appears where the link points.
TEST_F(DockerPull, APlantedDirectoryLinkFailsThePullBeforeAnyWrite) {
  // a.txt sorts before the planted path, so a check made file by file would already have written
  // it and the config.
  const TestArtifact artifact{.layers = {{.title = "a.txt", .bytes = "a"},
                                         {.title = "sub/planted.txt", .bytes = "planted"}}};
  push(artifact);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", out / "sub");
  // Force is on, so the failure cannot come from the rule against existing files.
  auto pulled = testing::pull(client, "team/app", "1.0", out, true);
  const std::string error = "write " + (out / "sub/planted.txt").string() + ": " +
                            (out / "sub").string() +
                            " is a symbolic link; payloads are never written through one";
  EXPECT_EQ(pulled.error(), AppError(AppErrorKind::Other, error));
  EXPECT_EQ(log.take().back(), ev(PullFailed{error}, "sub/planted.txt", PullStage::File));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(out)) {
    written.push_back(entry.path().filename().string());
  }
  // The link is all that the directory holds: no config and no a.txt, so the targets were checked
  // before the first write.
  EXPECT_EQ(written, std::vector<std::string>{"sub"});
}

// Below the destination's anchor no directory link is followed, whether it was there before
// the pull or appeared while the payload downloaded: the pull fails before its first write and
// nothing lands where the link points. The anchor, and the directory holding it, may be links.
TEST_F(DockerPull, NoFileIsWrittenThroughALinkBelowTheAnchor) {
  const TestArtifact artifact{.layers = {{.title = "run.sh", .bytes = "echo hi"}}};
  push(artifact);
  const std::string payload = sha256_digest("echo hi");
  // The link replaces either the first directory below the anchor or the last one. The third case
  // adds it after the pull has begun, when a check made only at the start would miss it.
  const struct {
    const char* link;  // below "apps"
    bool while_downloading;
  } cases[] = {{"web", false}, {"web/1", false}, {"web/1", true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.link) + (c.while_downloading ? " while downloading" : ""));
    const fs::path root = dir / std::to_string(i);
    const fs::path apps = root / "apps";
    fs::create_directories(root / "outside");
    // Creates the real directories above the link, then the link: for "web/1" that is apps/web,
    // for "web" just apps.
    auto plant = [&] {
      fs::create_directories((apps / c.link).parent_path());
      fs::create_symlink(root / "outside", apps / c.link);
    };
    if (!c.while_downloading) plant();
    bool planted = !c.while_downloading;
    // A cache of its own, so that the payload is downloaded.
    auto planting = testing::pull_client(registry.host(), root / "cache", nullptr)
                        .with_progress([&](PullEvent event) {
                          // Progress is reported several times for a blob, and a second
                          // create_symlink would throw, so the flag lets the link be planted once.
                          // It happens at the first report, before the payload is complete.
                          if (!planted && event.subject == payload &&
                              std::holds_alternative<PullProgress>(event.kind)) {
                            plant();
                            planted = true;
                          }
                        });
    auto pulled =
        testing::pull(planting, "team/app", "1.0", rt::AnchoredDir(apps, {"web", "1"}), true);
    // Proves that the download reached the handler; without it, the third case could end without a
    // link ever being planted.
    EXPECT_TRUE(planted);
    // The file named is the config, the first to be written, while the link named is the one
    // planted, web or web/1.
    const std::string error = "write " + (apps / "web/1/app.config.v1.json").string() + ": " +
                              (apps / c.link).string() +
                              " is a symbolic link; payloads are never written through one";
    EXPECT_EQ(pulled.error(), AppError(AppErrorKind::Other, error));
    EXPECT_TRUE(fs::is_empty(root / "outside"));
  }

  fs::create_directories(dir / "disk1");
  fs::create_directories(dir / "disk2/apps");
  // Two links in a row: data leads to disk1, and disk1/apps leads to disk2/apps. A pull anchored
  // at data/apps therefore ends up in disk2/apps/web/1, with real directories below the anchor.
  fs::create_symlink(dir / "disk1", dir / "data");
  fs::create_symlink(dir / "disk2/apps", dir / "disk1/apps");
  auto pulled =
      testing::pull(client, "team/app", "1.0", rt::AnchoredDir(dir / "data/apps", {"web", "1"}));
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(file(dir / "disk2/apps/web/1/run.sh"), "echo hi");
}

TEST_F(DockerPull, CorruptCacheEntryFailsOnceAndIsDropped) {
  const TestArtifact artifact{.layers = {{.title = "f", .bytes = "payload"}}};
  push(artifact);
  ASSERT_TRUE(testing::pull(client, "team/app", "1.0", dir / "out"));
  const std::string digest = sha256_digest("payload");
  const fs::path entry = dir / "cache/blobs/sha256" / digest.substr(7);
  // Changes the content but keeps the name, which is the digest of the right content, so the
  // verification must notice the difference.
  ASSERT_TRUE(rt::write_file_atomic(entry, "tampered", fs::perms::owner_read | fs::perms::owner_write));
  log.take();

  // Force, because the first pull already filled this destination. The pull reports the mismatch
  // and does not quietly download the blob again.
  auto failed = testing::pull(client, "team/app", "1.0", dir / "out", true);
  const std::string mismatch =
      "blob digest mismatch: expected " + digest + ", got " + sha256_digest("tampered");
  EXPECT_EQ(failed.error(), AppError(AppErrorKind::Other, mismatch));
  const auto events = log.take();
  // The last two events show verification followed directly by failure, with no progress in
  // between.
  EXPECT_EQ(std::vector<PullEvent>(events.end() - 2, events.end()),
            (std::vector<PullEvent>{ev(PullVerifying{}, digest, PullStage::Blob),
                                    ev(PullFailed{mismatch}, digest, PullStage::Blob)}));
  // Removing the bad entry is what lets the next pull succeed: it finds nothing cached and
  // downloads the blob again.
  EXPECT_FALSE(fs::exists(entry));

  auto repaired = testing::pull(client, "team/app", "1.0", dir / "out", true);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(file(entry), "payload");
  EXPECT_EQ(file(dir / "out/f"), "payload");
}

// Written without the fixture because the registry needs an option at construction, to redirect
// blob requests to a second host. The objects keep the fixture's order, as the client uses the
// other three.
TEST(DockerPullRedirected, SharedBlobsAreDownloadedOnceFromAnotherOrigin) {
  DockerRegistry registry({.redirect_blobs = true});
  test::TempDir dir;
  EventLog log;
  auto client = testing::pull_client(registry.host(), dir / "cache", &log);
  // Two titles with equal bytes give one digest, so the second layer should need no download.
  const TestArtifact artifact{.layers = {{.title = "x", .bytes = "shared"},
                                         {.title = "y", .bytes = "shared"}}};
  ASSERT_TRUE(testing::push_artifact(client, "team/app", artifact, "1.0"));
  auto pulled = testing::pull(client, "team/app", "1.0", dir / "out");
  ASSERT_TRUE(pulled) << pulled.error().message() << "\n" << registry.log();
  EXPECT_EQ(file(dir / "out/x"), "shared");
  EXPECT_EQ(file(dir / "out/y"), "shared");

  const std::string digest = sha256_digest("shared");
  std::size_t gets = 0;
  // Counts GET requests on the second host whose target contains the blob's hex digits. Other
  // methods are left out, since they do not transfer the content.
  for (const auto& request : registry.blob_host()->requests()) {
    if (request.method == "GET" && request.target.find(digest.substr(7)) != std::string::npos) {
      ++gets;
    }
  }
  EXPECT_EQ(gets, 1u);
  const auto events = log.take();
  // The second layer's fetch: a cache hit.
  const std::vector<PullEvent> hit{ev(PullVerifying{}, digest, PullStage::Blob),
                                   ev(PullCacheHit{}, digest, PullStage::Blob)};
  // Searches for the two events side by side. The first layer's download also verifies the blob,
  // but a write event follows there, so it cannot match.
  EXPECT_NE(std::search(events.begin(), events.end(), hit.begin(), hit.end()), events.end());
}

}  // namespace
}  // namespace qel::app
