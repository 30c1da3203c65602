/*
 * Decodes fetched OCI JSON into the model's structs, gives platforms a text form and an order, and
 * checks tags. Each record type has a constexpr table that pairs JSON member names with struct
 * fields, and its json_decode overload only hands that table to decode_record, so which members
 * are required or may be null is settled in the tables. The platform order rests on
 * platform_display alone: platform_less and sort_by_platform both compare that text, so a change
 * to it changes the order too.
 */
#include "app/model/oci.h"

#include <algorithm>
#include <numeric>

#include "app/model/document.h"
#include "rt/json/record.h"

namespace qel::app {
namespace {

constexpr auto platform_spec() {
  return json::record<Platform>(
      "Platform", json::field("os", &Platform::os, {.required = true}),
      json::field("architecture", &Platform::architecture, {.required = true}),
      json::field("variant", &Platform::variant));
}

// A descriptor without a platform decodes with the optional left empty, which sort_by_platform has
// to allow for.
constexpr auto descriptor_spec() {
  return json::record<Descriptor>(
      "Descriptor", json::field("mediaType", &Descriptor::media_type, {.required = true}),
      json::field("digest", &Descriptor::digest, {.required = true}),
      json::field("size", &Descriptor::size, {.required = true}),
      json::field("platform", &Descriptor::platform),
      json::field("annotations", &Descriptor::annotations, {.null_default = true}));
}

// "manifests" is not required, so an index that lacks it, or has null there, decodes to an empty
// list instead of failing.
constexpr auto index_spec() {
  return json::record<ImageIndex>(
      "ImageIndex", json::field("schemaVersion", &ImageIndex::schema_version, {.required = true}),
      json::field("artifactType", &ImageIndex::artifact_type),
      json::field("manifests", &ImageIndex::manifests, {.null_default = true}),
      json::field("annotations", &ImageIndex::annotations, {.null_default = true}));
}

// Unlike "layers", which may be missing or null, "config" must be present: its field is a plain
// Descriptor and could not show that it was absent.
constexpr auto manifest_spec() {
  return json::record<ImageManifest>(
      "ImageManifest",
      json::field("schemaVersion", &ImageManifest::schema_version, {.required = true}),
      json::field("artifactType", &ImageManifest::artifact_type),
      json::field("config", &ImageManifest::config, {.required = true}),
      json::field("layers", &ImageManifest::layers, {.null_default = true}),
      json::field("annotations", &ImageManifest::annotations, {.null_default = true}));
}

// Plain ranges keep the test independent of the locale. A byte of 0x80 or more fails all three,
// whether char is signed or not.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool json_decode(json::Reader& r, Platform& out) {
  return json::decode_record(r, out, platform_spec());
}

bool json_decode(json::Reader& r, Descriptor& out) {
  return json::decode_record(r, out, descriptor_spec());
}

bool json_decode(json::Reader& r, ImageIndex& out) {
  return json::decode_record(r, out, index_spec());
}

bool json_decode(json::Reader& r, ImageManifest& out) {
  return json::decode_record(r, out, manifest_spec());
}

AppResult<ImageManifest> parse_image_manifest(std::string_view bytes) {
  return decode_document<ImageManifest>(bytes, json::Reader::SkippedDepth::counted);
}

AppResult<ImageIndex> parse_image_index(std::string_view bytes) {
  return decode_document<ImageIndex>(bytes, json::Reader::SkippedDepth::counted);
}

std::string platform_display(const Platform& platform) {
  std::string out = platform.os;
  out += '/';
  out += platform.architecture;
  // An empty variant adds no slash, so the text is "linux/amd64", not "linux/amd64/".
  if (!platform.variant.empty()) {
    out += '/';
    out += platform.variant;
  }
  return out;
}

// The joined texts are compared, not field by field: "linux/arm/v7" comes before "linux/arm64"
// because '/' (0x2F) is below '6' (0x36).
bool platform_less(const Platform& a, const Platform& b) {
  // std::string compares its bytes as unsigned values.
  return platform_display(a) < platform_display(b);
}

void sort_by_platform(std::vector<Descriptor>& entries) {
  // One key per entry, at the same index, so the comparison does not build display texts again and
  // again. The sort then permutes indices, not descriptors: keys "linux/arm64", "" and
  // "linux/amd64" give the order 1, 2, 0.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) {
    keys.push_back(entry.platform ? platform_display(*entry.platform) : std::string());
  }
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Equal texts keep their order: the index breaks the tie.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // std::sort is not stable by itself; comparing indices on equal keys makes it so.
    const int c = keys[a].compare(keys[b]);
    return c < 0 || (c == 0 && a < b);
  });
  std::vector<Descriptor> sorted;
  sorted.reserve(entries.size());
  // The order holds each index once, so no entry is moved from twice. The emptied originals are
  // replaced right after.
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

bool is_valid_tag(std::string_view tag) {
  // The length test must come first: the first byte is read next, and the scan starts one past it.
  if (tag.empty() || tag.size() > 128) return false;
  if (!is_ascii_alnum(tag[0]) && tag[0] != '_') return false;
  return std::all_of(tag.begin() + 1, tag.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

}  // namespace qel::app
