/*
 * Builds a package in memory from the files of a directory. Inputs are collected and sorted by
 * title; exactly one must be the config, one may hold annotations, and the rest become layers. The
 * config comes first because its artifact type helps decide whether payloads may be chunked. The
 * manifest comes last, since it needs the digest and size of the config and of each layer. The
 * first failure ends the build with an error, and no partial package is returned.
 */
#include "app/package/builder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <system_error>
#include <utility>

#include "app/chunked/writer.h"
#include "app/digest.h"
#include "app/package/config_validator.h"
#include "app/package/input_checks.h"
#include "rt/fs.h"
#include "rt/json/reader.h"
#include "rt/json/value.h"
#include "rt/os_error.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAnnotationsTitle = "annotations.json";
constexpr std::string_view kReservedPrefix = "vnd.qelvo.";

std::unexpected<AppError> io_failure(std::string what, const std::error_code& ec) {
  return app_fail(AppErrorKind::Io, std::move(what) + ": " + rt::os_error_text(ec));
}

std::unexpected<AppError> invalid(std::string message) {
  return app_fail(AppErrorKind::InvalidInput, std::move(message));
}

AppResult<std::string> read_input(const fs::path& path) {
  auto bytes = rt::read_file(path);
  if (!bytes) return io_failure("read " + path.string(), bytes.error());
  return std::move(*bytes);
}

// The top of a whole-directory build: entries in raw name order, names beginning with "."
// left out, each name's text with U+FFFD for what is not UTF-8.
AppResult<> collect_directory(const fs::path& dir, std::vector<PackageInput>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return io_failure("read " + dir.string(), ec);
  // Directory order is unspecified, so the names are gathered and sorted before the walk. If
  // advancing fails, the iterator becomes the end iterator and the loop stops, which is why `ec`
  // is tested after it.
  std::vector<fs::path> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename());
  if (ec) return io_failure("read input entry", ec);
  // Returns a reference to the path's own string, so comparing does not copy names.
  std::ranges::sort(names, {}, [](const fs::path& name) -> const std::string& {
    return name.native();
  });
  for (const fs::path& name : names) {
    // Applies to the top level of a whole-directory build; collect_explicit has no such test, so a
    // dot file named there is passed on.
    if (name.native().starts_with('.')) continue;
    if (auto walked = walk_package_inputs(dir / name, rt::lossy_utf8(name.native()), out);
        !walked) {
      return walked;
    }
  }
  return {};
}

// Only the last component of an input is handed on as its name: "out/app.bin" is read below `dir`
// but named "app.bin". Joining follows std::filesystem, so an absolute input replaces `dir`. A
// name that is not UTF-8 is refused here, whereas collect_directory substitutes the bad bytes.
AppResult<> collect_explicit(const fs::path& dir, std::span<const fs::path> inputs,
                             std::vector<PackageInput>& out) {
  for (const fs::path& input : inputs) {
    std::string_view name = final_name(input.native());
    if (name.empty() || !rt::is_valid_utf8(name)) {
      return invalid("invalid input path " + input.string());
    }
    if (auto walked = walk_package_inputs(dir / input, fs::path(name), out); !walked) {
      return walked;
    }
  }
  return {};
}

AppResult<std::map<std::string, std::string>> read_annotations(const PackageInput& input) {
  auto bytes = read_input(input.path);
  if (!bytes) return std::unexpected(bytes.error());
  json::Reader reader(*bytes);
  nlohmann::json document;
  // finish() runs only after the value was read, and it rejects trailing content; the reader's
  // error text covers either failure.
  if (!json::read_value(reader, document) || !reader.finish()) {
    return invalid("parse annotations.json: " + reader.error_text());
  }
  if (!document.is_object()) return invalid("annotations.json must be a JSON object");
  std::map<std::string, std::string> annotations;
  for (auto& [key, value] : document.items()) {
    // One reserved key or one value that is not a string rejects the whole file.
    if (key.starts_with(kReservedPrefix)) {
      return invalid("annotation key " + key + " uses reserved vnd.qelvo.* namespace");
    }
    if (!value.is_string()) return invalid("annotation value for " + key + " must be a string");
    // get_ref throws on a type mismatch, so the string test above has to come first. The text can
    // be moved out because the parsed document is dropped afterwards.
    annotations.emplace(key, std::move(value.get_ref<std::string&>()));
  }
  return annotations;
}

// A payload's bytes and, when `hash` is set, their SHA-256 taken as they are copied in.
AppResult<std::string> read_payload(const fs::path& path, Sha256* hash) {
  // Stays empty when no hash is wanted. The hash is only updated here; the caller finishes it.
  std::function<void(std::string_view)> piece;
  if (hash != nullptr) piece = [hash](std::string_view bytes) { hash->update(bytes); };
  auto bytes = rt::read_file_mapped(path, piece);
  if (!bytes) return io_failure("read " + path.string(), bytes.error());
  return std::move(*bytes);
}

AppResult<PackageLayer> build_layer(const PackageInput& input, bool chunking,
                                    const PackageOptions& options) {
  // A payload that may become a chunked layer is hashed after the decision, as its blob may be
  // its encoding.
  Sha256 hash;
  // With chunking off, the payload is hashed while it is copied, which saves a second pass over
  // the bytes.
  auto content = read_payload(input.path, chunking ? nullptr : &hash);
  if (!content) return std::unexpected(content.error());
  PackageLayer layer{.title = input.title, .path = input.path};
  layer.media_type = payload_media_type(input.title);
  // A payload exactly at the threshold is chunked; a smaller one is stored as it is, even in a
  // chunked build.
  if (chunking && content->size() >= kChunkedPayloadThreshold) {
    auto encoded = encode_chunked_layer(
        *content, ChunkedEncodeOptions{.level = options.zstd_level, .skip_probe = options.skip_probe});
    if (!encoded) return std::unexpected(chunked_error_text(encoded.error()));
    layer.media_type += "+zstd-chunked";
    // The annotations are derived from the whole encoding, so this comes before its digest and
    // blob are moved out.
    layer.annotations = chunked_layer_annotations(*encoded);
    layer.digest = std::move(encoded->digest);
    layer.blob = std::move(encoded->blob);
    layer.chunked = true;
  } else {
    // With chunking on, `hash` was never fed, so a small payload is hashed from its content. This
    // must happen before the content is moved into the blob.
    layer.digest = chunking ? sha256_digest(*content) : hash.finish_digest();
    layer.blob = std::move(*content);
  }
  // The size of the stored blob, which for a chunked layer is that of the encoding and not of the
  // file.
  layer.size = layer.blob.size();
  return layer;
}

}  // namespace

AppResult<AppPackage> build_app_package(const fs::path& input_dir,
                                        std::span<const fs::path> inputs,
                                        PackageOptions options) {
  std::vector<PackageInput> collected;
  auto found = inputs.empty() ? collect_directory(input_dir, collected)
                              : collect_explicit(input_dir, inputs, collected);
  if (!found) return std::unexpected(found.error());
  // Titles, not the order in which inputs were given, decide the layer order and with it the
  // manifest's bytes and digest.
  std::ranges::stable_sort(collected, {}, &PackageInput::title);

  std::optional<ConfigFile> config;
  std::size_t configs = 0;
  for (const PackageInput& input : collected) {
    if (auto candidate = package_media_types(input)) {
      // Counting goes on after the first match so that the error can give the total. A count of
      // exactly 1 also guarantees that `config` is set when it is dereferenced below.
      ++configs;
      if (!config) config = std::move(candidate);
    }
  }
  if (configs != 1) {
    return invalid("expected exactly one <artifact>.config.v<version>.json, found " +
                   std::to_string(configs));
  }
  AppPackage package{.artifact_type = config->artifact_type,
                     .config_media_type = config->config_media_type,
                     .config_name = config->name};
  auto config_bytes = read_input(config->input.path);
  if (!config_bytes) return std::unexpected(config_bytes.error());
  package.config = std::move(*config_bytes);
  // Checked before any payload is read, so an invalid config fails without the cost of hashing or
  // encoding.
  if (auto valid = validate_app_config(package.config); !valid) {
    return std::unexpected(valid.error());
  }

  auto annotations_input = std::ranges::find(collected, kAnnotationsTitle, &PackageInput::title);
  if (annotations_input != collected.end()) {
    auto annotations = read_annotations(*annotations_input);
    if (!annotations) return std::unexpected(annotations.error());
    package.annotations = std::move(*annotations);
  }

  package.chunked =
      options.chunked && (options.chunk_downloads || package.artifact_type != kDownloadArtifactType);

  // The views point into the titles held by `collected`, which must not change while this set is
  // in use.
  std::set<std::string_view> titles;
  for (const PackageInput& input : collected) {
    // These two are not payloads: the config is stored on its own and the annotations go into the
    // manifest.
    if (input.title == package.config_name || input.title == kAnnotationsTitle) continue;
    if (!titles.insert(input.title).second) return invalid("duplicate payload title " + input.title);
    auto layer = build_layer(input, package.chunked, options);
    if (!layer) return std::unexpected(layer.error());
    package.layers.push_back(std::move(*layer));
  }

  // The annotations are copied, so the one added below appears in the manifest but not in
  // package.annotations.
  PackageManifest manifest{
      .artifact_type = package.artifact_type,
      .config = {.digest = sha256_digest(package.config),
                 .media_type = package.config_media_type,
                 .size = package.config.size()},
      .annotations = package.annotations,
  };
  // Reports what happened, not what was asked for: if chunking is on but all payloads are below
  // the threshold, the value is "none". insert_or_assign replaces a value already present under
  // that key.
  bool any_chunked = std::ranges::any_of(package.layers, &PackageLayer::chunked);
  manifest.annotations.insert_or_assign(std::string(kChunkerAnnotation),
                                        any_chunked ? "zstd-chunked" : "none");
  manifest.layers.reserve(package.layers.size());
  for (const PackageLayer& layer : package.layers) manifest.layers.push_back(layer_descriptor(layer));
  package.manifest = write_image_manifest(manifest);
  package.manifest_digest = sha256_digest(package.manifest);
  return package;
}

// The empty input list selects the whole-directory route, with default options.
AppResult<AppPackage> build_app_package_from_dir(const fs::path& input_dir) {
  return build_app_package(input_dir, {}, PackageOptions{});
}

// The order of these steps matters only for equal keys: a layer annotation replaces the title
// entry, and the executable mark replaces both. The map sorts by key, so the written order is
// unaffected.
PackageDescriptor layer_descriptor(const PackageLayer& layer) {
  PackageDescriptor descriptor{
      .digest = layer.digest, .media_type = layer.media_type, .size = layer.size};
  descriptor.annotations.emplace(kTitleAnnotation, layer.title);
  for (const auto& [key, value] : layer.annotations) descriptor.annotations.insert_or_assign(key, value);
  if (layer.executable) descriptor.annotations.insert_or_assign(std::string(kExecutableAnnotation), "true");
  return descriptor;
}

void serialize_descriptor_fields(const PackageDescriptor& descriptor, std::string& out) {
  write_descriptor(out, descriptor);
}

// Joins two parts only when both have text: "app" and "config" give "app.config", while an empty
// part gives no value instead of a name such as ".config".
std::optional<std::string> dotted_name(std::string_view first, std::string_view second) {
  if (first.empty() || second.empty()) return std::nullopt;
  std::string out(first);
  out += '.';
  out += second;
  return out;
}

}  // namespace qel::app
