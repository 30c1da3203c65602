/*
 * Maps a LogParams record to and from JSON: reading goes through the field table, while writing
 * builds the object by hand and leaves out optional members that are unset.
 */
#include "prov/log_params.h"

#include "rt/json/parse.h"

namespace qel::prov {

// The order of the fields matters: params given as an array are matched by position, so index 0 is
// time and index 6 is attrs_json.
constexpr auto json_record(json::Tag<LogParams>) {
  return json::record<LogParams>(
      "LogParams", json::field("time", &LogParams::time), json::field("level", &LogParams::level),
      json::field("msg", &LogParams::msg), json::field("source", &LogParams::source),
      json::field("stream", &LogParams::stream), json::field("attrs", &LogParams::attrs),
      json::field("attrs_json", &LogParams::attrs_json));
}

RpcResult<LogParams> log_params_from_value(const nlohmann::json& params) {
  auto record = json::from_value<LogParams>(params);
  if (!record) return std::unexpected(RpcCodecError::json(record.error().message()));
  return std::move(*record);
}

nlohmann::json log_params_to_value(const LogParams& params) {
  nlohmann::json out = {{"time", params.time},     {"level", params.level},
                        {"msg", params.msg},       {"source", params.source},
                        {"stream", params.stream}};
  if (params.attrs) out["attrs"] = *params.attrs;
  if (!params.attrs_json.empty()) out["attrs_json"] = params.attrs_json;
  return out;
}

}  // namespace qel::prov
