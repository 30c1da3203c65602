// Test helpers for pulls: app artifacts and indexes as documents, their push to a registry,
// a client whose blob cache lives in a temporary directory, and the events a pull emits.
#pragma once

#include <sys/utsname.h>

#include <boost/asio/awaitable.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/digest.h"
#include "app/model/oci.h"
#include "app/pull/payload.h"
#include "app/pull/pull.h"
#include "app/registry/push.h"
#include "app/registry/registry_client.h"
#include "rt/fs.h"
#include "tests/support/io_thread.h"
#include "tests/support/temp_dir.h"

namespace qel::app::testing {

// This machine's architecture in the OCI spelling, read from uname as a user would name it.
inline std::string own_architecture() {
  // The struct starts zeroed, so if uname fails the machine name is an empty string and not
  // leftover bytes; the function then returns that empty string.
  utsname name{};
  ::uname(&name);
  const std::string machine = name.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  // Other machine names pass through untranslated, so "riscv64" comes back as "riscv64".
  return machine;
}
// The result differs from own_architecture() on every machine: amd64 gives arm64, while arm64 and
// whatever else uname reports give amd64.
inline std::string other_architecture() {
  return own_architecture() == "amd64" ? "arm64" : "amd64";
}

inline constexpr std::string_view kManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kIndexType = "application/vnd.oci.image.index.v1+json";

// A layer as a test writes it. The title is kept apart from the other annotations because
// TestArtifact::manifest() merges it in under its own key, and leaves that key out when the title
// is empty.
struct TestLayer {
  std::string title{};
  std::string bytes{};
  std::string media_type = "application/octet-stream";
  std::map<std::string, std::string> annotations{};  // besides the title
};

// Digest and size both come from the bytes passed in, so a descriptor built here matches its
// content by construction. A test that wants a mismatch has to serve other bytes under the digest.
// The ordered JSON type keeps keys in insertion order, which fixes the dumped text and with it the
// document's digest.
inline nlohmann::ordered_json descriptor_json(std::string_view media_type, std::string_view bytes,
                                              const std::map<std::string, std::string>& annotations) {
  nlohmann::ordered_json d{{"mediaType", media_type},
                           {"digest", sha256_digest(bytes)},
                           {"size", bytes.size()}};
  if (!annotations.empty()) d["annotations"] = annotations;
  return d;
}

// A test changes just the fields it is about and keeps the defaults for the rest. The manifest is
// rebuilt from the current fields on each call, so changing a field after taking the text or its
// digest leaves those out of date; unchanged fields give the same text and digest again.
struct TestArtifact {
  std::string config = R"({"name":"demo"})";
  std::string config_media_type = std::string(kAppConfigMediaType);
  // Without a value the manifest has no artifactType key at all, which is not the same document as
  // one with an empty string there.
  std::optional<std::string> artifact_type = std::string(kAppArtifactType);
  int schema_version = 2;
  std::vector<TestLayer> layers{};
  std::map<std::string, std::string> annotations{};

  std::string manifest() const {
    nlohmann::ordered_json m{{"schemaVersion", schema_version}, {"mediaType", kManifestType}};
    if (artifact_type) m["artifactType"] = *artifact_type;
    m["config"] = descriptor_json(config_media_type, config, {});
    m["layers"] = nlohmann::ordered_json::array();
    for (const TestLayer& layer : layers) {
      // Works on a copy because the layer is const here. A non-empty title is written last, so it
      // replaces an entry a test put under the title key by hand.
      auto annotations = layer.annotations;
      if (!layer.title.empty()) annotations[std::string(kTitleAnnotation)] = layer.title;
      m["layers"].push_back(descriptor_json(layer.media_type, layer.bytes, annotations));
    }
    if (!annotations.empty()) m["annotations"] = annotations;
    return m.dump();
  }
};

// The child is held as its full text, but index_document() records just its digest and size.
// Whoever serves or pushes the index must also provide the child under that digest.
struct IndexEntry {
  std::string manifest{};  // the child document
  std::optional<Platform> platform{};
  std::string media_type = std::string(kManifestType);
};

inline std::string index_document(const std::vector<IndexEntry>& entries,
                                  const std::map<std::string, std::string>& annotations = {}) {
  nlohmann::ordered_json index{{"schemaVersion", 2}, {"mediaType", kIndexType}};
  index["manifests"] = nlohmann::ordered_json::array();
  for (const IndexEntry& entry : entries) {
    auto d = descriptor_json(entry.media_type, entry.manifest, {});
    // Without a platform the key is left out, and likewise the variant when it is empty, so both
    // forms of an entry can be tested.
    if (entry.platform) {
      d["platform"] = {{"architecture", entry.platform->architecture}, {"os", entry.platform->os}};
      if (!entry.platform->variant.empty()) d["platform"]["variant"] = entry.platform->variant;
    }
    index["manifests"].push_back(d);
  }
  if (!annotations.empty()) index["annotations"] = annotations;
  return index.dump();
}

// Pushes the artifact's blobs and its manifest under `tag`; the manifest's digest.
inline AppResult<std::string> push_artifact(const RegistryClient& client, std::string repository,
                                            const TestArtifact& artifact, std::string tag) {
  test::IoThread io;
  // The coroutine reaches the arguments through the lambda's reference captures. That holds
  // because run() hands back the finished result inside this one statement, while the lambda and
  // the parameters are still alive.
  return io.run([&]() -> boost::asio::awaitable<AppResult<std::string>> {
    // Blobs go first and the manifest last, since a registry may refuse a manifest that names
    // blobs it does not have. The first failure ends the push, so no tag is then written for a
    // partly pushed artifact.
    auto config = co_await push_blob(client, repository, artifact.config);
    if (!config) co_return std::unexpected(config.error());
    for (const TestLayer& layer : artifact.layers) {
      auto pushed = co_await push_blob(client, repository, layer.bytes);
      if (!pushed) co_return std::unexpected(pushed.error());
    }
    co_return co_await push_manifest(client, repository, tag, std::string(kManifestType),
                                     artifact.manifest());
  }());
}

// For a document that is already text, such as an index. It pushes no blobs or children, so what
// the document refers to has to be pushed separately.
inline AppResult<std::string> push_document(const RegistryClient& client, std::string repository,
                                            std::string tag, std::string media_type,
                                            const std::string& body) {
  test::IoThread io;
  return io.run(push_manifest(client, std::move(repository), std::move(tag),
                              std::move(media_type), body));
}

// Every event of the client's pulls, in order.
class EventLog {
 public:
  // The callback keeps a pointer to this log, so the log must outlive each client that was given
  // it. The lock is there because pulls run through an IoThread while the test reads the log from
  // its own thread.
  PullProgressCallback callback() {
    return [this](PullEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    };
  }
  // Moves the events out and leaves the log empty, so each call returns just what was emitted
  // since the previous one. Tests with several pulls depend on this to tell their events apart.
  std::vector<PullEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<PullEvent> events_;
};

inline PullEvent ev(PullEventKind kind, std::string subject, PullStage stage) {
  return PullEvent{.kind = std::move(kind), .subject = std::move(subject), .stage = stage};
}

// A client of `host` with its blob cache under `cache_dir` and its events in `log`.
inline RegistryClient pull_client(const std::string& host, const std::filesystem::path& cache_dir,
                                  EventLog* log, RegistryOptions options) {
  // Replaces an environment lookup the caller may have set. Every variable but QEL_CACHE_DIR looks
  // unset, so the settings of the machine running the tests do not reach the client through this
  // lookup. The directory is captured as its own string, not as a reference to the argument.
  options.env = [dir = cache_dir.string()](std::string_view name) -> std::optional<std::string> {
    if (name == "QEL_CACHE_DIR") return dir;
    return std::nullopt;
  };
  // A host that cannot be used makes value() throw, which fails the test at once.
  auto client = RegistryClient::anonymous(host, false, std::move(options)).value();
  if (log != nullptr) return std::move(client).with_progress(log->callback());
  return client;
}
// The default limit is 8 GiB (8 << 30 = 8589934592 bytes), far above the payloads of ordinary
// tests; a test about the limit passes a small one.
inline RegistryClient pull_client(const std::string& host, const std::filesystem::path& cache_dir,
                                  EventLog* log,
                                  std::uint64_t max_blob_bytes = std::uint64_t{8} << 30) {
  return pull_client(host, cache_dir, log, RegistryOptions{.max_blob_bytes = max_blob_bytes});
}

inline AppResult<PulledArtifact> pull(const RegistryClient& client, std::string repository,
                                      std::string reference, const rt::AnchoredDir& dest,
                                      bool force = false,
                                      std::optional<std::string> platform = std::nullopt) {
  // Each call has its own IoThread and returns once the pull has its result, so a test can look at
  // files, requests and the log right after it.
  test::IoThread io;
  return io.run(pull_artifact(client, std::move(repository), std::move(reference),
                              std::move(platform), dest, force));
}

}  // namespace qel::app::testing
