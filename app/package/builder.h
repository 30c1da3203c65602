// The package builder: a directory of files becomes an app artifact held in memory (config
// blob, one layer per payload, the OCI manifest and its digest), ready to be pushed. It only
// reads the file system and keeps no state; the same files give the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/model/oci_write.h"
#include "app/package/package_inputs.h"
#include "app/pull/payload.h"  // the title and executable annotation keys

namespace qel::app {

struct PackageOptions {
  std::int32_t zstd_level = 3;
  bool chunked = false;          // payloads of 8 MiB and more become chunked-zstd layers
  bool chunk_downloads = false;  // ... also in a download artifact
  bool skip_probe = false;       // handed to the chunked-zstd encoder
};

// Payloads of at least this many bytes are chunked when chunking is on.
inline constexpr std::uint64_t kChunkedPayloadThreshold = 8 * 1024 * 1024;

inline constexpr std::string_view kDownloadArtifactType = "application/vnd.qelvo.download.v1";
inline constexpr std::string_view kChunkerAnnotation = "vnd.qelvo.chunker";

struct PackageLayer {
  std::string title{};
  std::filesystem::path path{};
  std::string media_type{};  // by extension, "+zstd-chunked" after it when chunked
  std::string digest{};      // of `blob`
  std::string blob{};        // the file's content, or its chunked-zstd encoding
  std::uint64_t size = 0;  // of `blob`
  std::map<std::string, std::string> annotations{};  // the encoding's, for a chunked layer
  bool executable = false;                         // never set by the builder
  bool chunked = false;
};

struct AppPackage {
  std::string artifact_type{};
  std::string config_media_type{};
  std::string config_name{};
  std::string config{};  // the configuration file's bytes, unchanged
  std::vector<PackageLayer> layers{};  // by title
  std::string manifest{};
  std::string manifest_digest{};
  std::map<std::string, std::string> annotations{};  // from annotations.json, no chunker key
  bool chunked = false;  // the chunking switch after the download rule
};

// Builds the package of the whole directory (names beginning with "." at its top left out)
// or, when `inputs` is not empty, of exactly those files and directories (relative ones
// below `input_dir`). Every payload is held in memory once. Errors carry the texts of the
// configuration validator, the chunked-zstd encoder and the builder's own (see the .cc).
AppResult<AppPackage> build_app_package(const std::filesystem::path& input_dir,
                                        std::span<const std::filesystem::path> inputs,
                                        PackageOptions options);

// The whole directory with the default options (level 3, no chunking).
AppResult<AppPackage> build_app_package_from_dir(const std::filesystem::path& input_dir);

// The manifest's descriptor of a layer: its title, its own annotations and, when executable,
// "vnd.qelvo.file.executable": "true".
PackageDescriptor layer_descriptor(const PackageLayer& layer);

// Appends the descriptor object ("mediaType", "digest", "size", then "annotations" when there
// are any). Writing into memory cannot fail.
void serialize_descriptor_fields(const PackageDescriptor& descriptor, std::string& out);

// "a.b", or nothing when either text is empty.
std::optional<std::string> dotted_name(std::string_view first, std::string_view second);

}  // namespace qel::app
