/*
 * Validates artifacts by their type and works out digests and labels for them. The type strings
 * select the configuration media type in check_artifact_type and the configuration rules in
 * parse_recipe_artifact, while the payload rule for OS recipes works on an already parsed Recipe.
 * verify_sha256 builds on sha256_matches and adds the error for a mismatch. The functions share no
 * state and can be called in any order; malformed input is InvalidInput, and only a digest
 * mismatch is Io.
 */
#include "app/recipe/artifact_checks.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/digest.h"
#include "app/model/app_config.h"
#include "app/package/config_validator.h"
#include "log/escape.h"
#include "rt/json/reader.h"
#include "rt/json/value.h"

namespace qel::app {
namespace {

std::unexpected<AppError> invalid(std::string message) {
  return app_fail(AppErrorKind::InvalidInput, std::move(message));
}

AppResult<> check_os_recipe_config(std::string_view config) {
  json::Reader reader(config);
  nlohmann::json document;
  // Reading one value is not enough: finish() must succeed as well, so the whole text has to be
  // that one value.
  if (!json::read_value(reader, document) || !reader.finish()) {
    return invalid("os.recipe config is not JSON: " + reader.error_text());
  }
  if (!document.is_object()) return invalid("os.recipe config must be a JSON object");
  auto field_ok = [&](std::string_view name) {
    auto it = document.find(name);
    if (it == document.end()) return false;
    if (name == "arch") return it->is_string();
    // 40 passes, while -1, 40.0 and "40" do not.
    if (name == "disk_gb") return it->is_number_unsigned();
    // This serves "osinfo"; a name added to the list below without its own case is checked as an
    // object too.
    return it->is_object();
  };
  // The first failing field in this order is the one reported, and a missing field reads the same
  // as one of the wrong type.
  for (std::string_view field : {"arch", "disk_gb", "osinfo"}) {
    if (!field_ok(field)) {
      return invalid("os.recipe config is missing or malformed required field " + log::debug_quoted(field));
    }
  }
  return {};
}

}  // namespace

AppResult<std::string> check_artifact_type(std::string_view artifact_type) {
  if (artifact_type == kAppArtifactType) return std::string("application/vnd.qelvo.app.config.v1+json");
  if (artifact_type == kOsRecipeArtifactType) {
    return std::string("application/vnd.qelvo.os.recipe.config.v1+json");
  }
  if (artifact_type == kKvmImageArtifactType) {
    return std::string("application/vnd.qelvo.kvm.image.config.v1+json");
  }
  return invalid("unsupported artifactType " + log::debug_quoted(artifact_type));
}

AppResult<> parse_recipe_artifact(std::string_view artifact_type, std::string_view config) {
  if (artifact_type == kOsRecipeArtifactType) return check_os_recipe_config(config);
  if (artifact_type == kAppArtifactType) {
    // Only the success of decoding matters here; the decoded value is dropped and the validator
    // works from the text again.
    auto decoded = parse_app_config(config);
    if (!decoded) return invalid("invalid app config: " + decoded.error().message());
    return validate_app_config(config);
  }
  // An unknown type ends here as well, so refusing it is left to check_artifact_type.
  return {};
}

AppResult<> check_os_recipe_payloads(const Recipe& recipe) {
  // An empty file list is refused too, as "found 0". The count is checked before the platforms, so
  // a recipe that breaks both rules reports the count.
  if (recipe.files.size() != 1) {
    return invalid("os.recipe artifact must declare exactly one payload file, found " +
                   std::to_string(recipe.files.size()));
  }
  if (!recipe.platforms.empty()) {
    return invalid("os.recipe artifact does not support platforms: templating (single payload layer)");
  }
  return {};
}

AppResult<bool> sha256_matches(std::string_view bytes, std::string_view expected) {
  std::string_view hex = expected;
  // The prefix is matched in lower case only: "SHA256:" and 64 digits stay 71 characters long and
  // fail the length test. A bare "sha256:" leaves nothing and fails it too.
  if (hex.size() > 6 && hex.starts_with("sha256:")) hex.remove_prefix(7);
  bool well_formed = hex.size() == 64 && std::ranges::all_of(hex, [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
  if (!well_formed) return invalid("invalid sha256 " + log::debug_quoted(hex));
  return sha256_digest(bytes) == "sha256:" + std::string(hex);
}

AppResult<> verify_sha256(std::string_view bytes, const std::optional<std::string>& expected) {
  if (!expected) return {};
  auto matches = sha256_matches(bytes, *expected);
  // A malformed expectation keeps its InvalidInput error, which lets callers tell a bad digest
  // text from bytes that do not match.
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) {
    return app_fail(AppErrorKind::Io,
                    "sha256 mismatch: expected " + *expected + ", got " + sha256_digest(bytes));
  }
  return {};
}

PayloadDescription describe_payload(std::string_view name, std::string_view bytes) {
  return {std::string(name), sha256_digest(bytes), bytes.size()};
}

std::optional<std::string> title_annotation(const Descriptor& descriptor) {
  auto it = descriptor.annotations.find("org.opencontainers.image.title");
  if (it == descriptor.annotations.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> recipe_label(const std::map<std::string, std::string>& annotations) {
  auto title = annotations.find("org.opencontainers.image.title");
  if (title == annotations.end()) return std::nullopt;
  auto version = annotations.find("org.opencontainers.image.version");
  // Title "web" alone gives "web:default", with version "2" it gives "web:2"; a version that is
  // present but empty gives "web:".
  return title->second + ":" + (version == annotations.end() ? std::string("default") : version->second);
}

}  // namespace qel::app
