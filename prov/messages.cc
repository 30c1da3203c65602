/*
 * Converts the inventory sync's records: the request's machines into a JSON object, and the host's
 * answer back into a SyncResult or a codec error.
 */
#include "prov/messages.h"

#include <nlohmann/json.hpp>

#include "rt/json/parse.h"

namespace qel::prov {

constexpr auto json_record(json::Tag<SyncResult>) {
  return json::record<SyncResult>("SyncResult",
                                  json::field("drop", &SyncResult::drop));
}

nlohmann::json sync_params_to_value(const SyncParams& params) {
  nlohmann::json vms = nlohmann::json::array();
  for (const auto& vm : params.vms) {
    // A list of name and value pairs becomes a JSON object, here one such as
    // {"node_id":"a","pool_id":"b"} per machine.
    vms.push_back({{"node_id", vm.node_id}, {"pool_id", vm.pool_id}});
  }
  nlohmann::json out = {{"vms", std::move(vms)}};
  if (params.inventory_at_ms) out["inventory_at_ms"] = *params.inventory_at_ms;
  return out;
}

RpcResult<SyncResult> sync_result_from_value(const nlohmann::json& result) {
  auto record = json::from_value<SyncResult>(result);
  if (!record) return std::unexpected(RpcCodecError::json(record.error().message()));
  return std::move(*record);
}

}  // namespace qel::prov
