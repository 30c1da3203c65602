// The written OCI manifest and descriptors of a built package: compact JSON whose member order
// and omissions are part of the format, since the manifest's digest is taken over these bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::app {

// A descriptor as a package writes it: the size is unsigned, and it never names a platform.
struct PackageDescriptor {
  std::string digest{};
  std::string media_type{};
  std::uint64_t size = 0;
  std::map<std::string, std::string> annotations{};  // by key, byte order

  friend bool operator==(const PackageDescriptor&, const PackageDescriptor&) = default;
};

// The manifest of a package. "schemaVersion" 2 and the OCI manifest media type are fixed.
struct PackageManifest {
  std::string artifact_type{};  // always written, also when empty
  PackageDescriptor config{};
  std::vector<PackageDescriptor> layers{};           // in the builder's order
  std::map<std::string, std::string> annotations{};  // written only when not empty
  std::optional<PackageDescriptor> subject{};

  friend bool operator==(const PackageManifest&, const PackageManifest&) = default;
};

inline constexpr std::string_view kOciManifestMediaType =
    "application/vnd.oci.image.manifest.v1+json";

// A JSON object being written compactly into `out`: "{" on construction, "}" from `end`. The
// serialize_field_* functions each add one member: a comma unless it is the first, the key as
// a JSON string, a colon, then the value. Texts are escaped as JSON (lower-case \u00xx for
// other controls; each malformed UTF-8 byte becomes U+FFFD). Writing into memory cannot fail.
class CompactObject {
 public:
  explicit CompactObject(std::string& out) : out_(out) { out_ += '{'; }
  void end() { out_ += '}'; }
  // The separator, the key and the colon; the caller appends the value to the result.
  std::string& key(std::string_view key);

 private:
  std::string& out_;
  bool first_ = true;
};

void serialize_field_u8(CompactObject& object, std::string_view key, std::uint8_t value);
void serialize_field_str(CompactObject& object, std::string_view key, std::string_view value);
void serialize_field_descriptor(CompactObject& object, std::string_view key,
                                const PackageDescriptor& descriptor);
void serialize_field_descriptors(CompactObject& object, std::string_view key,
                                 std::span<const PackageDescriptor> descriptors);
// An object of text members in ascending key order.
void serialize_field_string_map(CompactObject& object, std::string_view key,
                                const std::map<std::string, std::string>& map);

// Appends the written descriptor: "mediaType", "digest", "size", then "annotations" only when
// there is at least one.
void write_descriptor(std::string& out, const PackageDescriptor& descriptor);

// The written manifest: "schemaVersion" 2, "mediaType", "artifactType", "config", "layers",
// then "annotations" only when not empty and "subject" only when given.
std::string write_image_manifest(const PackageManifest& manifest);

}  // namespace qel::app
