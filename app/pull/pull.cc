/*
 * Pulls an app artifact in strict phases: resolve the reference to one manifest, collect the
 * config, annotations and payloads in a list, check the directories of all targets, then write the
 * files one by one. Since nothing is written until the list is complete, a failed download or
 * digest check leaves the destination untouched. The list sits behind a shared_ptr because the
 * checks and writes run through rt::spawn_blocking and hold their own reference to it. The
 * coroutines take the client by reference, so it must outlive the pull.
 */
#include "app/pull/pull.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <memory>

#include "app/chunked/reader.h"
#include "app/chunked/zstd_codec.h"
#include "app/pull/get_blob.h"
#include "app/pull/manifest_document.h"
#include "app/registry/document.h"
#include "app/registry/registry_client.h"
#include "rt/blocking.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;

// Marks a reference as a digest rather than a tag; only then is there an expected value to compare
// the fetched manifest with.
constexpr std::string_view kDigestPrefix = "sha256:";

// The manifest a reference resolves to, with what the pull reports about it.
struct ResolvedManifest {
  ImageManifest manifest;
  std::string digest;
  std::string platform_text;
  // Taken from the index when the reference led to one, otherwise from the manifest.
  // annotations.json is made from these, so a child manifest's own annotations are not used for
  // it.
  std::map<std::string, std::string> annotations;
};

std::unexpected<AppError> other(std::string message) {
  return app_fail(AppErrorKind::Other, std::move(message));
}

std::unexpected<AppError> digest_mismatch(std::string_view expected, std::string_view computed) {
  return other(fmt::format("manifest digest mismatch: expected {}, got {}", expected, computed));
}

asio::awaitable<AppResult<ResolvedManifest>> resolve_manifest(
    const RegistryClient& client, std::string repository, std::string reference,
    std::optional<std::string> platform) {
  auto fetched = co_await client.get_manifest(repository, reference);
  if (!fetched) co_return std::unexpected(fetched.error());
  // A tag may point at any manifest, so no comparison is possible there; a digest reference must
  // match what was fetched.
  if (reference.starts_with(kDigestPrefix) && fetched->digest != reference) {
    co_return digest_mismatch(reference, fetched->digest);
  }
  auto document = parse_manifest_document(fetched->body, fetched->content_type);
  if (!document) co_return other(fmt::format("decode manifest: {}", document.error().message()));
  if (auto* manifest = std::get_if<ImageManifest>(&*document)) {
    // Copied before the manifest is moved. Braced initializers run left to right, so reading the
    // annotations inside the braces would find an already moved-from manifest.
    std::map<std::string, std::string> annotations = manifest->annotations;
    co_return ResolvedManifest{std::move(*manifest), std::move(fetched->digest), "any",
                               std::move(annotations)};
  }

  auto& index = std::get<ImageIndex>(*document);
  const Descriptor* chosen = select_platform_manifest(index.manifests, platform);
  if (chosen == nullptr) {
    co_return app_fail(AppErrorKind::NotFound,
                       fmt::format("no matching platform; available: {}",
                                   fmt::join(index_platform_strings(index), ", ")));
  }
  // `chosen` points into index.manifests; the copy keeps the entry's digest and platform
  // independent of that vector for the rest of the function.
  const Descriptor entry = *chosen;
  auto child = co_await client.get_manifest(repository, entry.digest);
  if (!child) co_return std::unexpected(child.error());
  // The child is bound to the index entry by its digest, even when the index itself was reached
  // through a tag.
  if (child->digest != entry.digest) co_return digest_mismatch(entry.digest, child->digest);
  auto child_document = parse_manifest_document(child->body, child->content_type);
  if (!child_document) {
    co_return other(fmt::format("decode child manifest: {}", child_document.error().message()));
  }
  auto* child_manifest = std::get_if<ImageManifest>(&*child_document);
  // Only one level of index is followed, so resolving takes at most two manifest requests.
  if (child_manifest == nullptr) co_return other("image index child resolved to another index");
  co_return ResolvedManifest{std::move(*child_manifest), entry.digest,
                             entry.platform ? platform_display(*entry.platform) : "any",
                             std::move(index.annotations)};
}

PulledFile payload_file(const std::string& title, const Descriptor& layer) {
  // Content is still missing here; fetch_payload fills either `bytes` or `source`.
  return PulledFile{
      .name = title, .digests = {layer.digest}, .executable = layer_is_executable(layer)};
}

bool is_app_artifact(const ImageManifest& manifest) {
  // All three must match. The last also fixes the config media type, so config_file_name later
  // yields "app.config.v1.json".
  return manifest.schema_version == 2 && manifest.artifact_type == kAppArtifactType &&
         manifest.config.media_type == kAppConfigMediaType;
}

// The payload of a chunked layer blob whose digest get_blob has verified: the reader's checks
// but the repeated SHA-256, and a decoded size within `limit` before decoding.
AppResult<std::string> decode_verified_chunked(std::string_view blob, const Descriptor& layer,
                                               std::uint64_t limit) {
  auto opened = open_chunked_toc(blob, layer.annotations);
  if (!opened) return std::unexpected(chunked_error_text(opened.error()));
  // Checked before decoding, because a small blob can expand to far more than its own size. With a
  // limit of 1000, a blob declaring 4000 raw bytes is refused without decompressing anything.
  if (opened->total_raw_length > limit) {
    return other(fmt::format("chunked layer {} decodes to {} bytes, over the {}-byte limit",
                             layer.digest, opened->total_raw_length, limit));
  }
  // The compressed frames fill the blob up to the table of contents, so only that part is decoded.
  // With toc_offset 900, bytes 0 to 899 go to the decoder.
  auto payload = decode_frame_region(blob.substr(0, opened->toc_offset), opened->total_raw_length);
  if (!payload) return std::unexpected(chunked_error_text(payload.error()));
  return std::move(*payload);
}

// The payload of one layer: a chunked layer decoded in memory, a plain one as its verified
// cache entry, never held whole.
asio::awaitable<AppResult<PulledFile>> fetch_payload(const RegistryClient& client,
                                                     std::string repository, std::string title,
                                                     Descriptor layer) {
  PulledFile file = payload_file(title, layer);
  // Must come before the reserved-type test, which matches by prefix and would refuse a chunked
  // layer of that family.
  if (is_chunked_media_type(layer.media_type)) {
    auto blob = co_await get_blob(client, repository, layer.digest, client.max_blob_bytes());
    if (!blob) co_return std::unexpected(blob.error());
    // The closure shares the blob instead of copying it, and keeps it alive for as long as the
    // decoding work exists.
    auto shared_blob = std::make_shared<const std::string>(std::move(*blob));
    auto decode = [shared_blob, layer, limit = client.max_blob_bytes()] {
      return decode_verified_chunked(*shared_blob, layer, limit);
    };
    auto decoded = co_await rt::spawn_blocking(std::move(decode));
    if (!decoded) co_return std::unexpected(decoded.error());
    file.bytes = std::move(*decoded);
    co_return file;
  }
  if (is_reserved_media_type(layer.media_type)) {
    co_return other(fmt::format(
        "payload {} uses unsupported media type {}; this client cannot decode it (re-push the "
        "artifact in the current format)",
        title, layer.media_type));
  }
  // A plain layer leaves `bytes` empty; write_payload_file sees `source` and places the file from
  // its descriptor.
  auto source = co_await get_blob_file(client, repository, layer.digest);
  if (!source) co_return std::unexpected(source.error());
  file.source = std::move(*source);
  co_return file;
}

PullEvent event(PullEventKind kind, std::string subject, PullStage stage) {
  return PullEvent{.kind = std::move(kind), .subject = std::move(subject), .stage = stage};
}

}  // namespace

asio::awaitable<AppResult<PulledArtifact>> pull_artifact(const RegistryClient& client,
                                                         std::string repository,
                                                         std::string reference,
                                                         std::optional<std::string> platform,
                                                         rt::AnchoredDir destination, bool force) {
  // Events carry the reference as subject in the manifest stage and the file's name in the file
  // stage.
  emit_pull_progress(client, event(PullProgress{}, reference, PullStage::Manifest));
  auto resolved = co_await resolve_manifest(client, repository, reference, platform);
  if (!resolved) {
    emit_pull_progress(
        client, event(PullFailed{resolved.error().message()}, reference, PullStage::Manifest));
    co_return std::unexpected(resolved.error());
  }
  emit_pull_progress(client, event(PullDone{}, reference, PullStage::Manifest));
  // Refers into `resolved`, as do the layer pointers collected below, so `resolved` must stay in
  // place and its manifest must not be moved from.
  const ImageManifest& manifest = resolved->manifest;
  // PullDone for the manifest stage only means that it was resolved; it can still turn out not to
  // be an app artifact.
  if (!is_app_artifact(manifest)) {
    co_return app_fail(AppErrorKind::NotFound,
                       fmt::format("{}:{} is not an QEL app artifact", repository, reference));
  }

  auto files = std::make_shared<std::vector<PulledFile>>();
  // The config is held in memory, so the smaller of the document cap and the client's blob limit
  // applies.
  const std::uint64_t config_limit = std::min(kMaxDocumentBytes, client.max_blob_bytes());
  auto config = co_await get_blob(client, repository, manifest.config.digest, config_limit);
  if (!config) co_return std::unexpected(config.error());
  auto config_name = config_file_name(manifest.config.media_type);
  if (!config_name) co_return std::unexpected(config_name.error());
  // The bytes are copied because the same config is later moved into the returned artifact.
  files->push_back(PulledFile{.name = std::move(*config_name),
                              .bytes = *config,
                              .digests = {manifest.config.digest}});

  if (auto annotations = user_annotations(resolved->annotations); !annotations.empty()) {
    auto encoded = encode_annotations_json(annotations);
    if (!encoded) co_return std::unexpected(encoded.error());
    // Made locally rather than from a blob, so it has no digest: it counts in files_written but
    // adds nothing to blob_digests.
    files->push_back(PulledFile{.name = std::string(kAnnotationsFileName),
                                .bytes = std::move(*encoded)});
  }

  // By title bytes; a title on several layers is refused only when its turn comes.
  std::map<std::string, std::vector<const Descriptor*>> by_title;
  // Every title is validated before the first payload is fetched, so one bad title fails the pull
  // early.
  for (const Descriptor& layer : manifest.layers) {
    auto title = payload_title(layer);
    if (!title) co_return std::unexpected(title.error());
    by_title[std::move(*title)].push_back(&layer);
  }
  for (const auto& titled : by_title) {
    const std::string& title = titled.first;
    const std::vector<const Descriptor*>& layers = titled.second;
    // With titles "a", "b" and "b", "a" is fetched first and the pull then fails at "b", still
    // before any write.
    if (layers.size() > 1) co_return other(fmt::format("duplicate payload title {}", title));
    const Descriptor& layer = *layers.front();
    auto file = co_await fetch_payload(client, repository, title, layer);
    if (!file) co_return std::unexpected(file.error());
    files->push_back(std::move(*file));
  }

  // Takes the digest and platform text out of `resolved` but leaves the manifest, which `manifest`
  // still refers to.
  PulledArtifact artifact{.manifest_digest = std::move(resolved->digest),
                          .platform_text = std::move(resolved->platform_text),
                          .config_media_type = manifest.config.media_type,
                          .config_bytes = std::move(*config)};
  // A symbolic link planted among the directories fails the pull before the first write.
  auto check = [files, destination]() -> std::optional<std::pair<std::string, AppError>> {
    for (const PulledFile& file : *files) {
      // Covers directories only. Whether a target already exists is decided by write_payload_file
      // when that file's turn comes.
      if (auto checked = check_payload_target(destination, file.name); !checked) {
        return std::pair(file.name, checked.error());
      }
    }
    return std::nullopt;
  };
  if (auto refused = co_await rt::spawn_blocking(std::move(check))) {
    emit_pull_progress(client,
                       event(PullFailed{refused->second.message()}, refused->first, PullStage::File));
    co_return std::unexpected(std::move(refused->second));
  }
  for (std::size_t i = 0; i < files->size(); ++i) {
    // Stays valid across the co_await below because the list no longer changes once the writes
    // begin.
    const std::string& name = (*files)[i].name;
    emit_pull_progress(client, event(PullWriting{}, name, PullStage::File));
    // Captures by value, so the work owns its destination and a share of the list. The write opens
    // the directories again without following links, so the earlier check is not its only guard.
    auto write = [files, i, destination, force] {
      return write_payload_file(destination, (*files)[i], force);
    };
    auto written = co_await rt::spawn_blocking(std::move(write));
    if (!written) {
      emit_pull_progress(client,
                         event(PullFailed{written.error().message()}, name, PullStage::File));
      co_return std::unexpected(written.error());
    }
    emit_pull_progress(client, event(PullDone{}, name, PullStage::File));
    // Digests are recorded only after the write has succeeded, which keeps them in write order.
    for (const std::string& digest : (*files)[i].digests) artifact.blob_digests.push_back(digest);
    ++artifact.files_written;
  }
  co_return artifact;
}

}  // namespace qel::app
