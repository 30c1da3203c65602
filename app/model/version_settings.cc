/*
 * Decodes where versions are listed and how they are filtered, through one field table per record;
 * the filter is a nested record.
 */
#include "app/model/version_settings.h"

#include "rt/json/record.h"

namespace qel::app {
namespace {

// The pattern and sort texts are stored as written, so a bad regular expression or an unknown
// order is not noticed during decoding.
constexpr auto filter_spec() {
  return json::record<VersionFilter>(
      "VersionFilter", json::field("prerelease", &VersionFilter::prerelease),
      json::field("pattern", &VersionFilter::pattern),
      json::field("exclude", &VersionFilter::exclude, {.null_default = true}),
      json::field("limit", &VersionFilter::limit, {.integer_name = "usize"}),
      json::field("sort", &VersionFilter::sort));
}

// Without "filter" the default VersionFilter stays: no pattern, no exclusions and no limit.
constexpr auto discovery_spec() {
  return json::record<VersionDiscovery>(
      "VersionDiscovery", json::field("source", &VersionDiscovery::source),
      json::field("url", &VersionDiscovery::url),
      json::field("list", &VersionDiscovery::list, {.null_default = true}),
      json::field("filter", &VersionDiscovery::filter));
}

}  // namespace

bool json_decode(json::Reader& r, VersionFilter& out) {
  return json::decode_record(r, out, filter_spec());
}

bool json_decode(json::Reader& r, VersionDiscovery& out) {
  return json::decode_record(r, out, discovery_spec());
}

}  // namespace qel::app
