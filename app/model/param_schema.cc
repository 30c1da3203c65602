/*
 * Decodes the parameter schema from the outside in: a schema holds properties by name, and a
 * property may hold a lifetime and a source. Each of these types has its own table of JSON names
 * and a json_decode overload that applies it. Only the shape is checked here, not whether the
 * members agree with each other.
 */
#include "app/model/param_schema.h"

#include "rt/json/record.h"

namespace qel::app {
namespace {

// These are the two accepted texts; a new lifetime needs an enumerator and a pair here.
constexpr auto lifetime_spec() {
  return json::enumeration<ParamLifetime>(
      {{"startup", ParamLifetime::startup}, {"runtime", ParamLifetime::runtime}});
}

// "params" may be left out, but a source without "kind" fails to decode.
constexpr auto x_source_spec() {
  return json::record<XSource>("XSource", json::field("kind", &XSource::kind, {.required = true}),
                               json::field("params", &XSource::params, {.null_default = true}));
}

// No member is required, so an empty object is a valid property. The JSON names "enum" and
// "x-source" are not usable as C++ identifiers, hence the differing field names.
constexpr auto property_spec() {
  return json::record<ParamProperty>(
      "ParamProperty", json::field("type", &ParamProperty::type),
      json::field("title", &ParamProperty::title),
      json::field("description", &ParamProperty::description),
      json::field("placeholder", &ParamProperty::placeholder),
      json::field("contentMediaType", &ParamProperty::content_media_type),
      json::field("enum", &ParamProperty::enum_values, {.null_default = true}),
      json::field("sensitive", &ParamProperty::sensitive),
      json::field("lifetime", &ParamProperty::lifetime),
      json::field("x-source", &ParamProperty::x_source));
}

// Names in "required" are not matched against "properties", so looking one up with find may give
// null.
constexpr auto schema_spec() {
  return json::record<ParamSchema>(
      "ParamSchema", json::field("required", &ParamSchema::required, {.null_default = true}),
      json::field("properties", &ParamSchema::properties, {.null_default = true}));
}

}  // namespace

bool json_decode(json::Reader& r, ParamLifetime& out) {
  return json::decode_enum(r, out, lifetime_spec());
}

bool json_decode(json::Reader& r, XSource& out) {
  return json::decode_record(r, out, x_source_spec());
}

bool json_decode(json::Reader& r, ParamProperty& out) {
  return json::decode_record(r, out, property_spec());
}

bool json_decode(json::Reader& r, ParamSchema& out) {
  return json::decode_record(r, out, schema_spec());
}

}  // namespace qel::app
