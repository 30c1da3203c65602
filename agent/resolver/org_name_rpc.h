// The organisation-name lookup's server call: ResolveOrgName through the agent's client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "agent/resolver/org_names.h"
#include "agent/server/client.h"

namespace qel::agent {

// One ResolveOrgName call for (project, name), with the node id read from `data_dir` at each
// call (none stored: Transient, nothing sent) and the proof of the client's signer; a
// clock-skew refusal corrects the proof clock and is repeated once, by the client. A reply
// with a state gives it; NOT_FOUND gives NotFound; a reply without a state gives Transient;
// every other failure gives Transient after the debug event "org name lookup failed" (target
// "qel_agent::org_names"). No time limit of its own: OrgNames bounds the call, and
// abandoning the awaitable cancels it.
boost::asio::awaitable<OrgStateResult> resolve_org_name_rpc(AgentServiceClient client,
                                                            std::filesystem::path data_dir,
                                                            std::string project, std::string name);

// The OrgNameResolver of the agent's run: resolve_org_name_rpc on clones of `client`.
OrgNameResolver org_name_resolver(AgentServiceClient client, std::filesystem::path data_dir);

}  // namespace qel::agent
