/*
 * Writes manifests and descriptors by appending to a single string, with no JSON tree in between.
 * A CompactObject keeps track of the commas of one object, and nested values go into the same
 * string through the reference that key() returns. A nested value must therefore be complete
 * before the next key of the outer object is asked for. Member order is simply the order of the
 * calls.
 */
#include "app/model/oci_write.h"

#include "app/model/oci.h"
#include "log/escape.h"

namespace qel::app {

// Once "a" has been written with value 1, key("b") leaves `{"a":1,"b":` in the buffer. Exactly one
// value must be appended before the next call.
std::string& CompactObject::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  log::append_json_string(out_, key);
  out_ += ':';
  return out_;
}

void serialize_field_u8(CompactObject& object, std::string_view key, std::uint8_t value) {
  // std::to_string widens the value to int and yields digits; appending the std::uint8_t itself
  // would add a raw byte.
  object.key(key) += std::to_string(value);
}

void serialize_field_str(CompactObject& object, std::string_view key, std::string_view value) {
  log::append_json_string(object.key(key), value);
}

void serialize_field_descriptor(CompactObject& object, std::string_view key,
                                const PackageDescriptor& descriptor) {
  write_descriptor(object.key(key), descriptor);
}

void serialize_field_descriptors(CompactObject& object, std::string_view key,
                                 std::span<const PackageDescriptor> descriptors) {
  // The brackets are written even for an empty span, so a package without layers still has
  // "layers":[].
  std::string& out = object.key(key);
  out += '[';
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    if (i > 0) out += ',';
    write_descriptor(out, descriptors[i]);
  }
  out += ']';
}

void serialize_field_string_map(CompactObject& object, std::string_view key,
                                const std::map<std::string, std::string>& map) {
  // The inner object has its own comma state, so its first member gets no comma even when the
  // outer object already has members.
  CompactObject inner(object.key(key));
  for (const auto& [name, value] : map) serialize_field_str(inner, name, value);
  inner.end();
}

void write_descriptor(std::string& out, const PackageDescriptor& descriptor) {
  CompactObject object(out);
  serialize_field_str(object, "mediaType", descriptor.media_type);
  serialize_field_str(object, "digest", descriptor.digest);
  // Written directly because serialize_field_u8 would cut the 64-bit size down to 8 bits.
  object.key("size") += std::to_string(descriptor.size);
  if (!descriptor.annotations.empty()) {
    serialize_field_string_map(object, "annotations", descriptor.annotations);
  }
  object.end();
}

void Descriptor::serialize(std::string& out) const {
  // Goes through the package form so that both descriptor types share one writer. The cast turns a
  // size of -1 into 18446744073709551615.
  write_descriptor(out, PackageDescriptor{.digest = digest,
                                          .media_type = media_type,
                                          .size = static_cast<std::uint64_t>(size),
                                          .annotations = annotations});
}

std::string write_image_manifest(const PackageManifest& manifest) {
  std::string out;
  CompactObject object(out);
  serialize_field_u8(object, "schemaVersion", 2);
  serialize_field_str(object, "mediaType", kOciManifestMediaType);
  serialize_field_str(object, "artifactType", manifest.artifact_type);
  serialize_field_descriptor(object, "config", manifest.config);
  serialize_field_descriptors(object, "layers", manifest.layers);
  if (!manifest.annotations.empty()) {
    serialize_field_string_map(object, "annotations", manifest.annotations);
  }
  if (manifest.subject) serialize_field_descriptor(object, "subject", *manifest.subject);
  object.end();
  return out;
}

}  // namespace qel::app
