/*
 * Ties the members of the JSON document to AppConfig through one field table, which json_decode
 * applies at a reader's position and parse_app_config uses for a whole buffer.
 */
#include "app/model/app_config.h"

#include "app/model/document.h"
#include "rt/json/record.h"

namespace qel::app {
namespace {

// Keep the fields in the struct's order: a document written as an array gives its members by
// position.
constexpr auto config_spec() {
  return json::record<AppConfig>(
      "AppConfig", json::field("params", &AppConfig::params),
      json::field("endpoints", &AppConfig::endpoints, {.null_default = true}),
      json::field("versions", &AppConfig::versions),
      json::field("default_version", &AppConfig::default_version),
      json::field("install", &AppConfig::install), json::field("start", &AppConfig::start),
      json::field("drain", &AppConfig::drain), json::field("stop", &AppConfig::stop),
      json::field("finish", &AppConfig::finish), json::field("uninstall", &AppConfig::uninstall));
}

}  // namespace

bool json_decode(json::Reader& r, AppConfig& out) {
  return json::decode_record(r, out, config_spec());
}

AppResult<AppConfig> parse_app_config(std::string_view bytes) {
  return decode_document<AppConfig>(bytes);
}

}  // namespace qel::app
