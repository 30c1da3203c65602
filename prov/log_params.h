// The params of a provider's "log" notification: one record of the provider's own log.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "prov/rpc_message.h"

namespace qel::prov {

struct LogParams {
  std::string time{};
  std::string level{};
  std::string msg{};
  std::string source{};
  std::string stream{};
  std::optional<nlohmann::json> attrs{};  // null reads as absent
  std::string attrs_json{};               // attributes as JSON text, used when attrs is absent

  friend bool operator==(const LogParams&, const LogParams&) = default;
};

// Reads the record from a message's params: an object, or an array of at most seven members
// in order. Every member may be missing; a text member given as anything but a string (null
// included) or a member given twice fails; members of other names are skipped.
RpcResult<LogParams> log_params_from_value(const nlohmann::json& params);

// The record as params: the text members always, attrs when present, attrs_json when not
// empty.
nlohmann::json log_params_to_value(const LogParams& params);

}  // namespace qel::prov
