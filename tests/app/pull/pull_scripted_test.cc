// Pulls from a scripted HTTP server, for what a real registry will not serve: odd content
// types, bodies that do not match their digest, absurd lengths, documents it would refuse.
#include <gtest/gtest.h>

#include <map>

#include "app/pull/pull.h"
#include "app/registry/document.h"
#include "tests/app/pull/pull_fixture.h"
#include "rt/fs.h"
#include "tests/support/http_server.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using testing::ev;
using testing::EventLog;
using testing::IndexEntry;
using testing::TestArtifact;

// A registry that answers GETs from a table of paths.
class ScriptedRegistry {
 public:
  ScriptedRegistry() {
    // The table is read at request time under the lock, so a test may change a reply between two
    // pulls. The reply is returned as a copy, which stays valid if its entry is replaced later.
    server_.set_handler([this](const test::RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      auto it = replies_.find(request.target);
      return it == replies_.end() ? test::HttpReply{.status = 404, .reason = "Not Found"}
                                  : it->second;
    });
  }
  // A second call for the same path replaces the first reply. Tests use this to repair a bad blob
  // or to run several cases against one reference.
  void serve(const std::string& path, test::HttpReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // The reference is used as given and not compared with the body, so a digest reference can be
  // made to serve a different document.
  void manifest(const std::string& reference, const std::string& body,
                std::string content_type = std::string(testing::kManifestType)) {
    serve("/v2/r/manifests/" + reference,
          {.headers = {{"Content-Type", std::move(content_type)}}, .body = body});
  }
  // The path is computed from the bytes, so a blob served this way matches its digest. Wrong bytes
  // or special headers need serve() with the path spelled out.
  void blob(const std::string& bytes) {
    serve("/v2/r/blobs/" + sha256_digest(bytes), {.body = bytes});
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.target);
    return out;
  }

 private:
  test::HttpServer server_;
  std::mutex mutex_;
  std::map<std::string, test::HttpReply> replies_;
};

// Member order matters: the client's initializer uses the registry's host, the directory and the
// log, so they have to be declared before it. It also makes the client go first on destruction,
// while the log its callback points to still exists. The 4096-byte blob limit is small enough for
// a test to exceed cheaply.
struct ScriptedPull : ::testing::Test {
  ScriptedRegistry registry;
  test::TempDir dir;
  EventLog log;
  RegistryClient client = testing::pull_client(registry.host(), dir / "cache", &log, 4096);
};

// The index type must be recognised although a charset parameter follows it. If the header were
// compared as a whole, the index would not be taken for one and its child would not be found.
TEST_F(ScriptedPull, IndexContentTypeWithParameter) {
  TestArtifact artifact{.layers = {{.title = "f", .bytes = "payload"}}};
  const std::string child = artifact.manifest();
  registry.manifest("1", testing::index_document({{.manifest = child}}),
                    std::string(testing::kIndexType) + "; charset=utf-8");
  // The index names its child by digest, so the child is served under the digest and not under a
  // tag.
  registry.manifest(sha256_digest(child), child);
  registry.blob(artifact.config);
  registry.blob("payload");
  auto pulled = testing::pull(client, "r", "1", dir / "out");
  ASSERT_TRUE(pulled) << pulled.error().message();
  // The pull reports the digest of the manifest it ended at, not that of the index the tag led to.
  // The index entry has no platform, hence "any" below.
  EXPECT_EQ(pulled->manifest_digest, sha256_digest(child));
  EXPECT_EQ(pulled->platform_text, "any");
  EXPECT_EQ(*rt::read_file(dir / "out/f"), "payload");
}

TEST_F(ScriptedPull, DocumentsThatDoNotMatchTheirDigests) {
  TestArtifact artifact{.layers = {{.title = "f", .bytes = "payload"}}};
  const std::string child = artifact.manifest();
  // A well-formed manifest that differs just in its config, so the digest is what gives it away
  // and not a decoding error.
  const std::string other = TestArtifact{.config = "{}"}.manifest();
  // The reference names one document, the registry serves another.
  registry.manifest(sha256_digest(child), other);
  auto by_digest = testing::pull(client, "r", sha256_digest(child), dir / "out");
  const std::string expected = "manifest digest mismatch: expected " + sha256_digest(child) +
                               ", got " + sha256_digest(other);
  EXPECT_EQ(by_digest.error(), AppError(AppErrorKind::Other, expected));
  // A single request shows that the pull stops at the mismatch: neither the config nor the layer
  // is asked for.
  EXPECT_EQ(registry.targets(), std::vector<std::string>{"/v2/r/manifests/" + sha256_digest(child)});
  EXPECT_EQ(log.take(), (std::vector<PullEvent>{
                            ev(PullProgress{}, sha256_digest(child), PullStage::Manifest),
                            ev(PullFailed{expected}, sha256_digest(child), PullStage::Manifest)}));
  EXPECT_FALSE(fs::exists(dir / "out"));

  // An index entry whose child is served with other bytes.
  registry.manifest("idx", testing::index_document({{.manifest = child}}),
                    std::string(testing::kIndexType));
  // The child's digest path still serves the other document from the first half. The index itself
  // is good, so the failure comes from checking the child, with the same message as for a direct
  // pull by digest.
  auto through_index = testing::pull(client, "r", "idx", dir / "out");
  EXPECT_EQ(through_index.error(), AppError(AppErrorKind::Other, expected));
}

TEST_F(ScriptedPull, RefusedBeforeAnythingIsWritten) {
  // 2^60 bytes, declared in a header over a body of just 15. As that body is well under the
  // 4096-byte limit, the refusal must come from the declared length.
  const std::string huge = std::to_string(std::uint64_t{1} << 60);
  TestArtifact big{.layers = {{.title = "f", .bytes = "payload"}}};
  registry.manifest("big", big.manifest());
  registry.serve("/v2/r/blobs/" + sha256_digest(big.config),
                 {.headers = {{"Content-Length", huge}}, .body = big.config});

  // This artifact and the next each change one field of a valid one, so each case shows that this
  // field alone makes the pull answer NotFound.
  TestArtifact v1{.schema_version = 1};
  registry.manifest("v1", v1.manifest());
  TestArtifact untyped{.artifact_type = std::nullopt};
  registry.manifest("untyped", untyped.manifest());
  registry.manifest("broken", "{\"schemaVersion\":");

  const struct {
    std::string reference;
    AppError error;
    // Whether the manifest stage ends in PullDone although the pull fails. It does when the
    // document decodes and is refused afterwards, for its version, type or config blob; broken
    // JSON fails the stage itself.
    bool manifest_done;
  } cases[] = {
      {"big",
       {AppErrorKind::Other, "read registry blob /v2/r/blobs/" + sha256_digest(big.config) +
                                 ": blob exceeds the 4096-byte limit"},
       true},
      {"v1", {AppErrorKind::NotFound, "r:v1 is not an QEL app artifact"}, true},
      {"untyped", {AppErrorKind::NotFound, "r:untyped is not an QEL app artifact"}, true},
      {"broken", {AppErrorKind::Other, "decode manifest: "}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto pulled = testing::pull(client, "r", c.reference, dir / "out");
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind(), c.error.kind());
    // Compared as a prefix because the text after "decode manifest: " is the parser's own wording.
    EXPECT_TRUE(pulled.error().message().starts_with(c.error.message())) << pulled.error().message();
    const auto events = log.take();
    // Two events mean the start and the end of the manifest stage and nothing more; even the
    // oversized config blob adds no event of its own. Taking the log here also empties it for the
    // next case.
    ASSERT_EQ(events.size(), 2u);
    if (c.manifest_done) {
      EXPECT_EQ(events[1], ev(PullDone{}, c.reference, PullStage::Manifest));
    } else {
      EXPECT_EQ(events[1],
                ev(PullFailed{pulled.error().message()}, c.reference, PullStage::Manifest));
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// A config blob is a document: read into memory only up to the document limit, from the
// registry or from the cache, whatever larger limit the client has for blobs.
TEST_F(ScriptedPull, ConfigBlobsHaveTheDocumentLimit) {
  // Shares the fixture's cache directory but allows blobs up to 8 GiB, so the 4194304-byte limit
  // in the errors below cannot be the client's own.
  auto roomy = testing::pull_client(registry.host(), dir / "cache", &log);
  TestArtifact artifact{.layers = {{.title = "f", .bytes = "payload"}}};
  const std::string config = sha256_digest(artifact.config);
  registry.manifest("1", artifact.manifest());
  // No length is declared here, so the limit has to be enforced while reading: 64 pieces of 64 KiB
  // make exactly 4194304 bytes, and the next piece goes over.
  registry.serve("/v2/r/blobs/" + config,
                 {.stream = test::HttpReply::Stream{.piece = std::string(64 << 10, ' ')}});
  auto endless = testing::pull(roomy, "r", "1", dir / "out");
  EXPECT_EQ(endless.error(),
            AppError(AppErrorKind::Other, "read registry blob /v2/r/blobs/" + config +
                                              ": blob exceeds the 4194304-byte limit"));

  // Cache entries are named by the bare hex digits; substr(7) drops the seven characters of
  // "sha256:".
  const fs::path entry = dir / "cache/blobs/sha256" / config.substr(7);
  fs::create_directories(entry.parent_path());
  // One byte over the limit. The spaces do not match the digest in the name either, but the size
  // error is the one expected, so the size is checked before the content.
  ASSERT_TRUE(rt::write_file_atomic(entry, std::string(kMaxDocumentBytes + 1, ' '),
                                    fs::perms::owner_read));
  // The registry still offers its endless reply, but the error names the cache file, which shows
  // that the entry was read from disk.
  auto cached = testing::pull(roomy, "r", "1", dir / "out");
  EXPECT_EQ(cached.error(), AppError(AppErrorKind::Other, "read " + entry.string() +
                                                              ": blob exceeds the 4194304-byte limit"));
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A transfer must move at least the floor's bytes a second on average over each window; one
// that drips fails wherever it drips (before the head, in a document, in a payload), while one
// just above the floor goes through.
TEST_F(ScriptedPull, ATransferThatBarelyMovesFails) {
  using namespace std::chrono_literals;
  // A window of 500 ms at 1024 bytes a second needs 512 bytes. The drip below brings 25 pieces of
  // 4 bytes, 100 in all, and fails; the trickle brings about 10 pieces of 1 KiB and passes.
  const RegistryOptions slow{.stall_limit = 500ms, .stall_floor = 1024};
  const std::string too_slow = "transfer too slow: under 1024 bytes a second over 500 ms";
  // 16 KiB arrive as 16 pieces 50 ms apart, about 800 ms, so the successful transfer lasts longer
  // than one window and is really measured against the floor.
  TestArtifact artifact{.layers = {{.title = "f", .bytes = std::string(16 << 10, 'p')}}};
  const std::string manifest = artifact.manifest();
  const std::string payload = sha256_digest(artifact.layers[0].bytes);
  // 4 bytes every 20 ms: 200 bytes a second, for ever.
  auto drip = [](std::string head, std::size_t length) {
    // The declared length is never reached in the time allowed, so the client keeps waiting for
    // more. The 1 MiB used below stays under the 4 MiB document limit, so the length check does
    // not refuse the manifest before the stall is noticed.
    return test::HttpReply{.headers = {{"Content-Length", std::to_string(length)}},
                           .body = std::move(head),
                           .stream = test::HttpReply::Stream{.piece = "    ", .interval = 20ms}};
  };
  // The whole of `bytes` in pieces of 1 KiB every 50 ms: about 20 KiB a second.
  auto trickle = [](const std::string& bytes) {
    test::HttpReply reply{.headers = {{"Content-Length", std::to_string(bytes.size())}}};
    // Repeats the first 1024 bytes, which gives back the input just when it is uniform and a
    // multiple of 1024 long. The payload of 16384 equal bytes is both, and makes 16 pieces.
    reply.stream = test::HttpReply::Stream{
        .piece = bytes.substr(0, 1024), .interval = 50ms, .pieces = bytes.size() / 1024};
    return reply;
  };
  // The prefix of each error tells where the transfer stalled: waiting for the response head,
  // reading the manifest, or reading a blob. A case that fails at the manifest never gets to the
  // payload, so its payload reply is left empty.
  const struct {
    std::string name;
    test::HttpReply manifest_reply;
    test::HttpReply payload_reply;
    std::string error;  // empty: the pull succeeds
  } cases[] = {
      {"silent", {.hang = true}, {}, "registry GET /v2/r/manifests/1: " + too_slow},
      {"document", drip("{", 1 << 20), {}, "read registry response: " + too_slow},
      {"payload", {.body = manifest}, drip("", 1 << 20),
       "read registry blob /v2/r/blobs/" + payload + ": " + too_slow},
      {"above the floor", {.body = manifest}, trickle(artifact.layers[0].bytes), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, so that no blob fetched in one case can be found by the next and
    // hide a slow transfer.
    test::TempDir cache;
    auto client = testing::pull_client(registry.host(), cache.path(), &log, slow);
    registry.serve("/v2/r/manifests/1", c.manifest_reply);
    registry.blob(artifact.config);
    registry.serve("/v2/r/blobs/" + payload, c.payload_reply);
    const fs::path out = cache / "out";
    auto pulled = testing::pull(client, "r", "1", out);
    if (c.error.empty()) {
      ASSERT_TRUE(pulled) << pulled.error().message();
      EXPECT_EQ(*rt::read_file(out / "f"), artifact.layers[0].bytes);
    } else {
      EXPECT_EQ(pulled.error(), AppError(AppErrorKind::Other, c.error));
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// A payload goes to the cache as it arrives: bytes that fail their digest leave no entry and no
// temporary file behind, and nothing in the destination.
TEST_F(ScriptedPull, PayloadFailingItsDigestLeavesNoCacheFile) {
  TestArtifact artifact{.layers = {{.title = "f", .bytes = "payload"}}};
  registry.manifest("1", artifact.manifest());
  registry.blob(artifact.config);
  // Eight bytes are served where the layer's descriptor says seven, yet the error expected is the
  // digest mismatch and not one about size.
  registry.serve("/v2/r/blobs/" + sha256_digest("payload"), {.body = "tampered"});
  auto pulled = testing::pull(client, "r", "1", dir / "out");
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), AppError(AppErrorKind::Other, "blob digest mismatch: expected " +
                                                              sha256_digest("payload") + ", got " +
                                                              sha256_digest("tampered")));
  std::vector<std::string> cached;
  // Lists the directory rather than looking for one name, so a temporary file left there would
  // show up whatever it is called. The config passed its own check earlier in the pull and rightly
  // stays.
  for (const auto& entry : fs::directory_iterator(dir / "cache/blobs/sha256")) {
    cached.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(cached, std::vector<std::string>{sha256_digest(artifact.config).substr(7)});
  EXPECT_FALSE(fs::exists(dir / "out"));

  // Replaces the bad reply with the right bytes. The same client then succeeds, so a failed
  // payload is not remembered and does not block a later attempt.
  registry.blob("payload");
  auto repaired = testing::pull(client, "r", "1", dir / "out");
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(*rt::read_file(dir / "out/f"), "payload");
  // The payload is now in the cache as well as in the destination, under the entry name that was
  // absent after the failed pull.
  EXPECT_EQ(*rt::read_file(dir / "cache/blobs/sha256" / sha256_digest("payload").substr(7)),
            "payload");
}

}  // namespace
}  // namespace qel::app
