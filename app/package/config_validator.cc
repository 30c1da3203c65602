/*
 * Parses an app configuration document and holds its endpoints and params to fixed sets of words,
 * stopping at the first violation. The entry point at the end reads the bytes into a JSON tree and
 * hands the two members to one checker each; the endpoint checker passes a probe on, the params
 * checker an x-source. An error travels back up unchanged, so its text has to name the place by
 * itself. Name pointers used in messages point into the tree, which has to outlive the checks.
 */
#include "app/package/config_validator.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "rt/json/reader.h"
#include "rt/json/value.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

using Json = nlohmann::json;

// The deepest nesting a configuration document may have.
constexpr int kMaxConfigDepth = 128;

// Each list is the whole of what its place accepts, so a new keyword is refused until it is added
// here. The array size has to match the list: with a larger one the spare elements are empty views
// and an empty member name would pass.
constexpr std::array<std::string_view, 3> kParamsKeywords = {"type", "properties", "required"};
constexpr std::array<std::string_view, 9> kPropertyKeywords = {
    "type",    "title",           "description", "default", "enum", "contentMediaType",
    "sensitive", "placeholder", "x-source"};
constexpr std::array<std::string_view, 4> kPropertyTypes = {"string", "boolean", "integer",
                                                            "number"};
constexpr std::array<std::string_view, 2> kXSourceKeywords = {"kind", "params"};
constexpr std::array<std::string_view, 9> kXSourceKinds = {
    "peers.gossip", "peers.all", "peers.first", "peers.any", "pool.slot",
    "pool.name",    "ca.bundle", "tls.cert",    "tls.key"};
constexpr std::array<std::string_view, 4> kEndpointKeywords = {"port", "protocol", "probe",
                                                               "serve"};
// The error messages for protocol and serve spell these words out by hand, so a change here needs
// the same change in the texts of check_endpoints.
constexpr std::array<std::string_view, 4> kProtocols = {"tcp", "udp", "http", "https"};
constexpr std::array<std::string_view, 2> kServeModes = {"primary", "spread"};
constexpr std::array<std::string_view, 5> kProbeKeywords = {"tcp", "http", "command", "interval",
                                                            "timeout"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::ranges::find(set, word) != set.end();
}

// The first member name of the object outside the vocabulary, if any.
template <std::size_t N>
const std::string* unsupported_key(const Json& object,
                                   const std::array<std::string_view, N>& vocabulary) {
  // Callers make sure of an object first: there the name refers to the key stored in the tree and
  // the pointer stays good after the loop, while for an array items() makes the names up as it
  // goes.
  for (const auto& [name, value] : object.items()) {
    if (!is_one_of(vocabulary, name)) return &name;
  }
  return nullptr;
}

// The member of that name; nullptr when absent (a member holding null is present).
const Json* member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// "web-1" passes, "Web" and "web-" do not. The test for empty has to stand first, because front()
// and back() need a character.
bool is_dns_label(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A port: an integer written without sign, fraction or exponent, 1 to 65535.
std::optional<std::uint16_t> port_of(const Json& value) {
  // Tested before get, which would convert other numbers without complaint and turn 80.9 into 80.
  if (!value.is_number_unsigned()) return std::nullopt;
  std::uint64_t port = value.get<std::uint64_t>();
  // The range is checked on the 64-bit value: narrowed first, 65616 would become port 80.
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Digits whose value fits 64 bits, then exactly one of "s", "m", "h".
bool is_duration(std::string_view text) {
  if (text.size() < 2) return false;
  char unit = text.back();
  if (unit != 's' && unit != 'm' && unit != 'h') return false;
  std::uint64_t value = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before the multiplication so the value cannot wrap. For 18446744073709551615 the
    // last step has 1844674407370955161 on both sides and passes; with a final 6 the right side
    // drops to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// A string needs something besides white space; an array needs at least one element, and strings
// throughout. The test for an empty array is required because all_of is true for no elements.
bool is_command(const Json& value) {
  if (value.is_string()) return !rt::trim_unicode_whitespace(value.get_ref<const std::string&>()).empty();
  if (!value.is_array() || value.empty()) return false;
  return std::ranges::all_of(value, [](const Json& element) { return element.is_string(); });
}

// Every violation in this file leaves through here, so callers see one error kind and tell them
// apart by text alone.
std::unexpected<AppError> invalid(std::string message) {
  return app_fail(AppErrorKind::InvalidInput, std::move(message));
}

// Checks one probe against the endpoint's protocol, which the caller has already validated, or set
// to "tcp" when none was given. An HTTP probe on an endpoint without a protocol therefore fails.
AppResult<> check_probe(const std::string& name, std::string_view protocol, const Json& probe) {
  if (!probe.is_object()) return invalid("endpoint " + name + " probe must be an object");
  if (const std::string* key = unsupported_key(probe, kProbeKeywords)) {
    return invalid("endpoint " + name + " probe keyword " + *key + " is not supported");
  }
  const Json* tcp = member(probe, "tcp");
  const Json* http = member(probe, "http");
  const Json* command = member(probe, "command");
  // The comparisons add up as 0 or 1 each: {} gives 0 and {"tcp": true, "http": "/"} gives 2, both
  // refused. Presence counts, not the value, so a member holding null is included.
  if ((tcp != nullptr) + (http != nullptr) + (command != nullptr) != 1) {
    return invalid("endpoint " + name + " probe must declare exactly one of tcp, http, command");
  }
  if (tcp != nullptr) {
    if (!tcp->is_boolean() || !tcp->get<bool>()) {
      return invalid("endpoint " + name + " probe.tcp must be true");
    }
    if (protocol == "udp") {
      return invalid("endpoint " + name + " probe.tcp is not valid on a udp endpoint");
    }
  }
  if (http != nullptr) {
    if (protocol != "http" && protocol != "https") {
      return invalid("endpoint " + name +
                     " probe.http requires protocol \"http\" or \"https\", not " +
                     std::string(protocol));
    }
    if (!http->is_string() || !http->get_ref<const std::string&>().starts_with('/')) {
      return invalid("endpoint " + name + " probe.http must be a path starting with \"/\"");
    }
  }
  if (command != nullptr && !is_command(*command)) {
    return invalid("endpoint " + name + " probe.command must be a non-empty string or argv array");
  }
  // Both limits are optional, but a member holding null is present and fails as a non-string.
  for (std::string_view limit : {"interval", "timeout"}) {
    const Json* value = member(probe, limit);
    if (value != nullptr &&
        !(value->is_string() && is_duration(value->get_ref<const std::string&>()))) {
      return invalid("endpoint " + name + " probe." + std::string(limit) +
                     " must be a duration like \"10s\", \"1m\", or \"1h\"");
    }
  }
  return {};
}

// Checks the endpoints one by one; the map of taken ports lives across the loop, so a port clash
// is reported at the later name. Within one endpoint a clash is reported before a fault in its
// probe.
AppResult<> check_endpoints(const Json& endpoints) {
  if (!endpoints.is_object()) return invalid("endpoints must be an object");
  // (transport, port) to the endpoint that took it first.
  std::map<std::pair<std::string_view, std::uint16_t>, const std::string*> taken;
  for (const auto& [name, endpoint] : endpoints.items()) {
    if (!is_dns_label(name)) {
      return invalid("endpoint " + name +
                     " is not a DNS label (lowercase alphanumeric and '-', 1-63 characters, no "
                     "leading or trailing '-')");
    }
    if (!endpoint.is_object()) return invalid("endpoint " + name + " must be an object");
    if (const std::string* key = unsupported_key(endpoint, kEndpointKeywords)) {
      return invalid("endpoint " + name + " keyword " + *key + " is not supported");
    }
    const Json* port_value = member(endpoint, "port");
    if (port_value == nullptr) return invalid("endpoint " + name + " must declare port");
    std::optional<std::uint16_t> port = port_of(*port_value);
    if (!port) return invalid("endpoint " + name + " port must be an integer in 1..=65535");
    std::string_view protocol = "tcp";
    if (const Json* given = member(endpoint, "protocol")) {
      if (!given->is_string() || !is_one_of(kProtocols, given->get_ref<const std::string&>())) {
        return invalid("endpoint " + name + " protocol must be one of tcp, udp, http, https");
      }
      protocol = given->get_ref<const std::string&>();
    }
    if (const Json* serve = member(endpoint, "serve")) {
      if (!serve->is_string() || !is_one_of(kServeModes, serve->get_ref<const std::string&>())) {
        return invalid("endpoint " + name + " serve must be one of primary, spread");
      }
    }
    // http and https count as tcp: with "a" on http 80, "b" on tcp 80 is refused as a duplicate of
    // "a", while udp 53 beside tcp 53 passes. The views are of literals, so the map keys stay good
    // as the loop moves on.
    std::string_view transport = protocol == "udp" ? "udp" : "tcp";
    auto [at, added] = taken.try_emplace({transport, *port}, &name);
    if (!added) {
      return invalid("endpoint " + name + " port " + std::to_string(*port) +
                     " duplicates endpoint " + *at->second + " on transport " +
                     std::string(transport));
    }
    if (const Json* probe = member(endpoint, "probe")) {
      if (auto checked = check_probe(name, protocol, *probe); !checked) return checked;
    }
  }
  return {};
}

// The kind is required and comes from a fixed list; params is optional and flat, names to strings.
// Which params a kind takes is not checked here.
AppResult<> check_x_source(const std::string& name, const Json& source) {
  const std::string prefix = "params property " + name + " x-source";
  if (!source.is_object()) return invalid(prefix + " must be an object");
  if (const std::string* key = unsupported_key(source, kXSourceKeywords)) {
    return invalid(prefix + " keyword " + *key + " is not supported");
  }
  const Json* kind = member(source, "kind");
  if (kind == nullptr || !kind->is_string()) return invalid(prefix + " must declare kind");
  if (!is_one_of(kXSourceKinds, kind->get_ref<const std::string&>())) {
    return invalid(prefix + " kind " + kind->get_ref<const std::string&>() + " is not supported");
  }
  if (const Json* params = member(source, "params")) {
    if (!params->is_object()) return invalid(prefix + ".params must be an object");
    for (const auto& [key, value] : params->items()) {
      if (!value.is_string()) return invalid(prefix + ".params." + key + " must be a string");
    }
  }
  return {};
}

// Checks the parameter schema from the outside in: type, properties and required before the single
// properties. Within a property the keyword names, the type and the x-source are checked; the
// values of the rest, such as default or enum, pass unexamined.
AppResult<> check_params(const Json& params) {
  if (!params.is_object()) return invalid("params must be an object");
  if (const std::string* key = unsupported_key(params, kParamsKeywords)) {
    return invalid("params keyword " + *key + " is not supported");
  }
  const Json* type = member(params, "type");
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "object") {
    return invalid("params.type must be \"object\"");
  }
  // Has to be settled before the required list, whose entries are looked up in this object.
  const Json* properties = member(params, "properties");
  if (properties == nullptr || !properties->is_object()) {
    return invalid("params.properties must be an object");
  }
  if (const Json* required = member(params, "required")) {
    if (!required->is_array()) return invalid("params.required must be an array");
    for (const Json& entry : *required) {
      if (!entry.is_string()) return invalid("params.required entries must be strings");
      const auto& text = entry.get_ref<const std::string&>();
      // With only "port" among the properties, a required entry "host" fails here. An entry listed
      // twice passes.
      if (!properties->contains(text)) {
        return invalid("params.required entry " + text + " has no property");
      }
    }
  }
  for (const auto& [name, property] : properties->items()) {
    if (!property.is_object()) return invalid("params property " + name + " must be an object");
    if (const std::string* key = unsupported_key(property, kPropertyKeywords)) {
      return invalid("params property " + name + " keyword " + *key + " is not supported");
    }
    const Json* property_type = member(property, "type");
    if (property_type == nullptr || !property_type->is_string()) {
      return invalid("params property " + name + " must declare a type");
    }
    if (!is_one_of(kPropertyTypes, property_type->get_ref<const std::string&>())) {
      return invalid("params property " + name + " has unsupported type " +
                     property_type->get_ref<const std::string&>());
    }
    if (const Json* source = member(property, "x-source")) {
      if (auto checked = check_x_source(name, *source); !checked) return checked;
    }
  }
  return {};
}

}  // namespace

AppResult<> validate_app_config(std::string_view bytes) {
  json::Reader reader(bytes);
  reader.set_max_depth(kMaxConfigDepth);
  Json document;
  if (!json::read_value(reader, document) || !reader.finish()) {
    return invalid("parse config JSON: " + reader.error_text());
  }
  // A document such as [] or 3 has neither member to check, so it passes as long as it parses.
  if (!document.is_object()) return {};
  if (const Json* endpoints = member(document, "endpoints")) {
    if (auto checked = check_endpoints(*endpoints); !checked) return checked;
  }
  if (const Json* params = member(document, "params")) {
    if (auto checked = check_params(*params); !checked) return checked;
  }
  return {};
}

}  // namespace qel::app
