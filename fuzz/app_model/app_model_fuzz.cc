// Fuzz target of the app model's decoders: random bytes read as an app configuration, an OCI
// manifest and index, and an install record must never crash or read past the input; every
// failure has a message; a decoded install record written and read again is the same record;
// a decoded manifest written as a package manifest decodes to the same members.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/model/app_config.h"
#include "app/model/duration.h"
#include "app/model/install_record.h"
#include "app/model/oci.h"
#include "app/model/oci_write.h"

namespace {

using namespace qel::app;

template <class T>
void require_message(const AppResult<T>& r) {
  if (!r && r.error().message().empty()) std::abort();
}

bool writable(const Descriptor& d) { return d.size >= 0; }

PackageDescriptor package_descriptor(const Descriptor& d) {
  return {d.digest, d.media_type, static_cast<std::uint64_t>(d.size), d.annotations};
}

void check_manifest_rewrite(const ImageManifest& m) {
  if (!writable(m.config)) return;
  PackageManifest p{m.artifact_type, package_descriptor(m.config), {}, m.annotations, {}};
  for (const auto& layer : m.layers) {
    if (!writable(layer)) return;
    p.layers.push_back(package_descriptor(layer));
  }
  auto back = parse_image_manifest(write_image_manifest(p));
  if (!back) std::abort();
  ImageManifest want = m;
  want.schema_version = 2;
  want.config.platform.reset();  // a written descriptor never carries one
  for (auto& layer : want.layers) layer.platform.reset();
  if (*back != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A buffer of exactly the input's size: a read past its end is an AddressSanitizer fault.
  auto buffer = std::make_unique<char[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(buffer.get(), data, size);
  const std::string_view text(buffer.get(), size);

  require_message(parse_app_config(text));

  auto manifest = parse_image_manifest(text);
  require_message(manifest);
  if (manifest) check_manifest_rewrite(*manifest);
  auto index = parse_image_index(text);
  require_message(index);
  if (index) {
    for (const auto& entry : index->manifests) {
      if (entry.platform) (void)platform_display(*entry.platform);
    }
  }

  auto record = parse_install_record(text);
  require_message(record);
  if (record) {
    auto back = parse_install_record(write_install_record(*record));
    if (!back || *back != *record) std::abort();
  }

  require_message(parse_duration(text));
  (void)is_valid_tag(text);
  return 0;
}
