// The files of a pulled app artifact: the config file's name, the user annotations file, the
// payload titles and their checks, and writing one file into the destination.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/model/oci.h"
#include "rt/fs.h"

namespace qel::app {

inline constexpr std::string_view kAppArtifactType = "application/vnd.qelvo.app.v1";
inline constexpr std::string_view kAppConfigMediaType = "application/vnd.qelvo.app.config.v1+json";
inline constexpr std::string_view kReservedMediaTypePrefix = "application/vnd.qelvo.";
inline constexpr std::string_view kChunkedMediaTypeSuffix = "+zstd-chunked";
inline constexpr std::string_view kReservedAnnotationPrefix = "vnd.qelvo.";
inline constexpr std::string_view kTitleAnnotation = "org.opencontainers.image.title";
inline constexpr std::string_view kExecutableAnnotation = "vnd.qelvo.file.executable";
inline constexpr std::string_view kAnnotationsFileName = "annotations.json";

struct BlobFile;

// One output file, held until the write phase: in memory, or as an open, verified cache entry.
struct PulledFile {
  std::string name{};  // relative, '/'-separated
  std::string bytes{};
  std::shared_ptr<const BlobFile> source{};  // when set, the content instead of `bytes`
  std::vector<std::string> digests{};  // the blobs it was made from
  bool executable = false;  // written with mode 0755 (else 0644)

  friend bool operator==(const PulledFile&, const PulledFile&) = default;
};

// "{name}.config.v{version}.json" for "application/vnd.qelvo.{name}.config.v{version}+json";
// else "unsupported config media type {}".
AppResult<std::string> config_file_name(std::string_view media_type);

// The annotations whose keys do not begin with "vnd.qelvo.", by key bytes.
std::map<std::string, std::string> keep_unreserved_annotations(
    const std::map<std::string, std::string>& annotations);
std::map<std::string, std::string> user_annotations(
    const std::map<std::string, std::string>& annotations);

// A JSON object with two-space indentation, one member per line in key order, no final
// newline; "encode annotations.json: {}" when a text is not valid UTF-8.
AppResult<std::string> encode_annotations_json(const std::map<std::string, std::string>& annotations);

// Non-empty, not starting with '/', and split at '/' no empty segment and no "..".
AppResult<> validate_payload_title(std::string_view title);
// The layer's title annotation, validated; "payload layer is missing title" without one.
AppResult<std::string> payload_title(const Descriptor& layer);
bool layer_is_executable(const Descriptor& layer);
bool is_chunked_media_type(std::string_view media_type);
// Starts with "application/vnd.qelvo." and is not chunked: no decoder for it here.
bool is_reserved_media_type(std::string_view media_type);

// Writes the file under `destination` (missing directories created), mode 0755 when it is
// executable, else 0644. The destination's anchor is opened as it is; every directory below
// it (the destination's own names below the anchor, then the title's directories) is opened
// without following a symbolic link: a link among them fails ("write {}: {} is a symbolic
// link; ...") before anything is written. An existing target fails with AlreadyExists unless
// `force`. The content goes to a temporary name in the target's directory that is then renamed
// onto the target, so a symbolic link at the target is replaced, never written through; a
// verified cache entry is linked there rather than copied when no other output shares it.
AppResult<> write_payload_file(const rt::AnchoredDir& destination, const PulledFile& file,
                               bool force);

// "{link} is a symbolic link; payloads are never written through one": why nothing is written
// below `link`.
std::string link_refusal_text(const std::filesystem::path& link);

// The check of write_payload_file's directories alone, on what exists now: fails for a
// symbolic link among the target's directories below the destination's anchor; creates
// nothing. A bad title passes (it fails when written).
AppResult<> check_payload_target(const rt::AnchoredDir& destination, std::string_view name);

}  // namespace qel::app
