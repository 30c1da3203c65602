// The OCI image index, image manifest, content descriptor and platform as the app library
// reads them, the text form of a platform, and the tag rule of artifact references.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace qel::json {
class Reader;
}

namespace qel::app {

struct Platform {
  std::string os{};
  std::string architecture{};
  std::string variant{};  // absent reads as empty

  friend bool operator==(const Platform&, const Platform&) = default;
};

struct Descriptor {
  std::string media_type{};
  std::string digest{};   // unchanged; the pull checks content against it
  std::int64_t size = 0;  // negative values are accepted
  std::optional<Platform> platform{};
  std::map<std::string, std::string> annotations{};  // by key, byte order

  // Appends the written descriptor ("mediaType", "digest", "size", then "annotations" when
  // there are any); the platform is never written. A negative size is written as its
  // two's-complement unsigned value.
  void serialize(std::string& out) const;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

struct ImageIndex {
  std::int64_t schema_version = 0;  // any value
  std::string artifact_type{};      // absent reads as empty
  std::vector<Descriptor> manifests{};
  std::map<std::string, std::string> annotations{};

  friend bool operator==(const ImageIndex&, const ImageIndex&) = default;
};

struct ImageManifest {
  std::int64_t schema_version = 0;
  std::string artifact_type{};
  Descriptor config{};
  std::vector<Descriptor> layers{};
  std::map<std::string, std::string> annotations{};

  friend bool operator==(const ImageManifest&, const ImageManifest&) = default;
};

// Decoding at the reader's position (rt/json/record.h). Members outside the records ("mediaType"
// and "subject" of a manifest, "data" or "artifactType" of a descriptor ...) are skipped.
bool json_decode(json::Reader& r, Platform& out);
bool json_decode(json::Reader& r, Descriptor& out);
bool json_decode(json::Reader& r, ImageIndex& out);
bool json_decode(json::Reader& r, ImageManifest& out);

// One whole fetched document: only white space may follow it, and its arrays and objects nest
// at most 127 levels, skipped members included. Errors carry the reader's position.
AppResult<ImageManifest> parse_image_manifest(std::string_view bytes);
AppResult<ImageIndex> parse_image_index(std::string_view bytes);

// "os/architecture", and "/variant" after it when the variant is not empty; texts unchanged.
std::string platform_display(const Platform& platform);

// The platform order: display texts compared as bytes, a prefix first.
bool platform_less(const Platform& a, const Platform& b);
// Stable sort of index entries by that order; an entry without a platform sorts as the empty
// text.
void sort_by_platform(std::vector<Descriptor>& entries);

// The OCI distribution rule for tags: 1 to 128 bytes; an ASCII letter, digit or "_" first;
// then ASCII letters, digits, "_", "." and "-".
bool is_valid_tag(std::string_view tag);

}  // namespace qel::app
