/*
 * Turns the body of a manifest response into either an image index or a single image manifest, and
 * answers questions about the result. The parsed document is a variant, so the platform and
 * description helpers branch on which alternative it holds. For an index, a caller picks one
 * descriptor by its platform text. The digest helpers work on plain strings: one builds a bounded
 * label from any input, the other accepts only a strict sha256 form. Nothing here keeps state.
 */
#include "app/pull/manifest_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "rt/json/parse.h"

namespace qel::app {
namespace {

constexpr std::string_view kIndexContentType = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view kDescriptionAnnotation = "org.opencontainers.image.description";

// A body that does not parse counts as having no such member, so it falls through to the manifest
// parser and fails there.
bool has_manifests_member(std::string_view body) {
  auto value = json::parse_value(body);
  return value && value->is_object() && value->contains("manifests");
}

std::string description_of(const std::map<std::string, std::string>& annotations) {
  auto it = annotations.find(std::string(kDescriptionAnnotation));
  return it == annotations.end() ? std::string() : it->second;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

AppResult<ManifestDocument> parse_manifest_document(std::string_view body,
                                                    std::string_view content_type) {
  // The prefix match lets a content type with parameters after it still count as an index. The
  // body is searched only when the header does not settle it, which costs a second parse.
  if (content_type.starts_with(kIndexContentType) || has_manifests_member(body)) {
    auto index = parse_image_index(body);
    if (!index) return std::unexpected(index.error());
    return ManifestDocument(std::move(*index));
  }
  auto manifest = parse_image_manifest(body);
  if (!manifest) return std::unexpected(manifest.error());
  return ManifestDocument(std::move(*manifest));
}

// The result points into `manifests`, so it is valid only while that vector lives unchanged; null
// means no match.
const Descriptor* select_platform_manifest(const std::vector<Descriptor>& manifests,
                                           const std::optional<std::string>& platform) {
  // With no platform asked for, a sole entry is taken even if it names no platform or a different
  // one.
  if (!platform && manifests.size() == 1) return &manifests.front();
  const std::string wanted =
      platform ? *platform
               : fmt::format("{}/{}", kDefaultTargetOs, kDefaultTargetArchitecture);
  for (const Descriptor& entry : manifests) {
    if (entry.platform && platform_display(*entry.platform) == wanted) return &entry;
  }
  return nullptr;
}

std::vector<std::string> index_platform_strings(const ImageIndex& index) {
  std::vector<std::string> out;
  for (const Descriptor& entry : index.manifests) {
    if (entry.platform) out.push_back(platform_display(*entry.platform));
  }
  return out;
}

std::vector<std::string> manifest_platforms(const ManifestDocument& document) {
  if (const auto* index = std::get_if<ImageIndex>(&document)) return index_platform_strings(*index);
  return {"any"};
}

std::string manifest_description(const ManifestDocument& document) {
  return std::visit([](const auto& doc) { return description_of(doc.annotations); }, document);
}

std::string digest_label(std::string_view digest) {
  std::string_view algorithm = "sha256";
  std::string_view hex = digest;
  if (const auto colon = digest.find(':'); colon != std::string_view::npos) {
    algorithm = digest.substr(0, colon);
    hex = digest.substr(colon + 1);
  }
  auto safe = [](std::string_view text, std::size_t limit) {
    std::string out;
    bool in_sequence = false;  // inside a multi-byte UTF-8 character: one '-' for all of it
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      // For "é" (C3 A9), C3 yields '-' and A9 is skipped.
      const bool continues = in_sequence && (byte & 0xC0) == 0x80;
      in_sequence = byte >= 0x80;
      if (continues) continue;
      if (out.size() == limit) break;
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      out += keep ? c : '-';
    }
    return out;
  };
  return fmt::format("{}-{}", safe(algorithm, 32), safe(hex, 64));
}

AppResult<> check_resolved_digest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // The min keeps substr from throwing on a digest shorter than the prefix.
  const std::string_view hex = digest.substr(std::min(digest.size(), kPrefix.size()));
  if (!digest.starts_with(kPrefix) || hex.size() != 64 ||
      !std::all_of(hex.begin(), hex.end(), is_lower_hex)) {
    return app_fail(AppErrorKind::InvalidInput, fmt::format("invalid digest {}", digest));
  }
  return {};
}

}  // namespace qel::app
