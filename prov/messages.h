// The provider protocol's methods and the records of its inventory sync.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prov/rpc_message.h"

namespace qel::prov {

// Plugin to host, a request: SyncParams in, SyncResult back.
inline constexpr std::string_view kMethodProviderSync = "provider.sync";
// Host to plugin, a notification without params: the plugin ends its session.
inline constexpr std::string_view kMethodProviderStop = "provider.stop";
// Plugin to host, a notification: LogParams.
inline constexpr std::string_view kMethodLog = "log";

// The encoded "provider.stop" notification ({jsonrpc "2.0", method "provider.stop"}), line
// feed included.
inline constexpr std::string_view kProviderStopLine =
    "{\"jsonrpc\":\"2.0\",\"method\":\"provider.stop\"}\n";

// One machine of the provider's inventory.
struct SyncVm {
  std::string node_id{};
  std::string pool_id{};

  friend bool operator==(const SyncVm&, const SyncVm&) = default;
};

struct SyncParams {
  std::vector<SyncVm> vms{};
  // Milliseconds since the Unix epoch at which the inventory was taken; the session fills
  // it in before sending when the provider left it out.
  std::optional<std::int64_t> inventory_at_ms{};

  friend bool operator==(const SyncParams&, const SyncParams&) = default;
};

struct SyncResult {
  std::vector<std::string> drop{};  // absent: empty

  friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

// {"inventory_at_ms":N,"vms":[{"node_id":..,"pool_id":..}]}; the time only when present.
nlohmann::json sync_params_to_value(const SyncParams& params);
// Members other than "drop" are ignored; a "drop" that is not a list of texts (null too) fails.
RpcResult<SyncResult> sync_result_from_value(const nlohmann::json& result);

// The protocol's further records and enumerations. Their members travel under methods this
// library does not serve; they are named here so that providers share the names.
struct DeployParams {};
struct DestroyParams {};
struct StatusParams {};
struct NetworkParams {};
struct NetworkUpdateParams {};
struct NodeLogParams {};
struct BakeFailedParams {};
struct BakeLivenessParams {};
struct EnrollmentParams {};
struct ImageReadyParams {};
struct PoolStatusParams {};
struct ClaimUpdateParams {};
struct ResolvePoolParams {};
struct RegistryLoginParams {};
struct OfferResourcesParams {};

struct BakeLivenessResult {};
struct PoolStatusResult {};
struct ResolvePoolResult {};
struct RegistryLoginResult {};
struct RecipesResult {};

struct NodeLogLine {};
struct RecipeEntry {};
struct ReturnBlock {};
struct ServingPort {};
struct ServingMember {};
struct MemberPermit {};
struct SubnetPermit {};
struct SegmentMember {};
struct SegmentSubnet {};
struct EgressAddress {};
struct ClaimedAddress {};
struct RendezvousRoute {};

enum class DeployMode : std::uint8_t {};
enum class NetworkMode : std::uint8_t {};
enum class ServingTier : std::uint8_t {};

}  // namespace qel::prov
