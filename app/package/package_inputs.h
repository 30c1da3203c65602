// The files a package is built from: found by walking the input tree, titled by their path
// below the input root, and told apart as the configuration file or payloads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace qel::app {

struct PackageInput {
  std::string title{};  // the path below the input root, parts joined by "/" (valid UTF-8)
  std::filesystem::path path{};  // where it is read from

  friend bool operator==(const PackageInput&, const PackageInput&) = default;
};

// The top-level configuration file "<artifact>.config.v<version>.json".
struct ConfigFile {
  PackageInput input{};
  std::string name{};               // its title
  std::string artifact_type{};      // "application/vnd.qelvo.<artifact>.v<version>"
  std::string config_media_type{};  // "application/vnd.qelvo.<artifact>.config.v<version>+json"
};

// Appends every file under `path` (or `path` itself when it is a file) titled by `title_root`
// and the names below it. Symbolic links are skipped, never followed. Each directory is walked
// in ascending byte order of its raw entry names, which decides the failure reported; the
// caller sorts the result. Failures (I/O unless said): "read input {path}: {os error}",
// "read {dir}: {os error}", "read input entry: {os error}", "input path is not UTF-8" and
// "invalid layer title {title root}" (both invalid input).
AppResult<> walk_package_inputs(const std::filesystem::path& path,
                                const std::filesystem::path& title_root,
                                std::vector<PackageInput>& out);

// The configuration file an input is, when its title is a top-level name ending in ".json"
// whose rest holds ".config.v" with text on both sides of its first occurrence.
std::optional<ConfigFile> package_media_types(const PackageInput& input);

// The media type of a payload, by the extension of the title's last part (case-sensitive);
// "application/octet-stream" for any other or none.
std::string_view payload_media_type(std::string_view title);

}  // namespace qel::app
