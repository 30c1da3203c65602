// Checks of the artifacts the authoring tools publish: the accepted artifact types, their
// configurations, an OS recipe's payload rule, digests of payloads, and the labels of a
// published recipe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/pull/payload.h"  // kAppArtifactType
#include "app/error.h"
#include "app/model/oci.h"
#include "app/recipe/recipe.h"

namespace qel::app {

inline constexpr std::string_view kOsRecipeArtifactType = "application/vnd.qelvo.os.recipe.v1";
inline constexpr std::string_view kKvmImageArtifactType = "application/vnd.qelvo.kvm.image.v1";

// The configuration media type of an accepted artifact type, else "unsupported artifactType
// "…"" (invalid input).
AppResult<std::string> check_artifact_type(std::string_view artifact_type);

// An OS recipe's configuration must be a JSON object with "arch" a string, "disk_gb" an
// integer from 0 written without fraction or exponent and "osinfo" an object; an app's must
// decode as an app configuration and pass the configuration validator; other types pass.
AppResult<> parse_recipe_artifact(std::string_view artifact_type, std::string_view config);

// An OS recipe has exactly one payload file and no platforms.
AppResult<> check_os_recipe_payloads(const Recipe& recipe);

// Whether the bytes' digest is "sha256:" and the expected hex ("sha256:" before it optional);
// the hex must be 64 digits ("invalid sha256 "…"" otherwise). Upper-case digits are well
// formed but never match.
AppResult<bool> sha256_matches(std::string_view bytes, std::string_view expected);
// Nothing expected passes; a mismatch is the I/O failure "sha256 mismatch: expected …, got …".
AppResult<> verify_sha256(std::string_view bytes, const std::optional<std::string>& expected);

struct PayloadDescription {
  std::string name{};
  std::string digest{};
  std::uint64_t size = 0;

  friend bool operator==(const PayloadDescription&, const PayloadDescription&) = default;
};
PayloadDescription describe_payload(std::string_view name, std::string_view bytes);

// "org.opencontainers.image.title" of the descriptor, if any.
std::optional<std::string> title_annotation(const Descriptor& descriptor);
// "title:version" from the title and version annotations (the version "default" when absent);
// nothing without a title.
std::optional<std::string> recipe_label(const std::map<std::string, std::string>& annotations);

}  // namespace qel::app
