// The parameter schema of an app's configuration document ("params"): which parameters the
// app takes, how each reaches its processes, and which ones the agent computes itself.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qel::json {
class Reader;
}

namespace qel::app {

// How long a parameter file given to the start command stays.
enum class ParamLifetime { startup, runtime };

// A value the agent computes from facts of the node and its project ("x-source"). The kind is
// not checked here; preparing the app refuses kinds it does not know.
struct XSource {
  std::string kind{};
  std::map<std::string, std::string> params{};  // by key, byte order

  friend bool operator==(const XSource&, const XSource&) = default;
};

struct ParamProperty {
  std::string type{};  // any text; not interpreted by the agent
  std::optional<std::string> title{};
  std::string description{};
  std::optional<std::string> placeholder{};
  std::optional<std::string> content_media_type{};  // "contentMediaType": present means a file
  std::vector<nlohmann::json> enum_values{};        // "enum", any JSON values, document order
  bool sensitive = false;                           // the value is a secret reference
  std::optional<ParamLifetime> lifetime{};
  std::optional<XSource> x_source{};  // "x-source"

  friend bool operator==(const ParamProperty&, const ParamProperty&) = default;
};

struct ParamSchema {
  std::vector<std::string> required{};  // document order, repetitions kept, not checked
  std::map<std::string, ParamProperty> properties{};  // by parameter name, byte order

  // The property of one parameter, or null.
  const ParamProperty* find(const std::string& name) const {
    auto it = properties.find(name);
    return it == properties.end() ? nullptr : &it->second;
  }

  friend bool operator==(const ParamSchema&, const ParamSchema&) = default;
};

// Decoding at the reader's position (rt/json/record.h). Null stands for an empty list or map
// in "required", "properties", "enum" and "params", for none in the optional members; null
// in "type", "description", "sensitive" or "kind", or as a whole property, is an error.
bool json_decode(json::Reader& r, ParamLifetime& out);
bool json_decode(json::Reader& r, XSource& out);
bool json_decode(json::Reader& r, ParamProperty& out);
bool json_decode(json::Reader& r, ParamSchema& out);

}  // namespace qel::app
