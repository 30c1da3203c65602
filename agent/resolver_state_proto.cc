/*
 * Copies a protobuf resolver state into the store's plain structs, from the top down: the state
 * converts its pools, and each pool converts its endpoints and members. Nothing is checked,
 * filtered or sorted on the way, so an unset scalar arrives as its protobuf default and repeated
 * fields keep the order they were sent in.
 */
#include "agent/resolver_state_proto.h"

#include "proto/agent.pb.h"

namespace qel::agent {

namespace {

ResolverEndpoint endpoint_from_proto(const v1::ResolverEndpoint& e) {
  ResolverEndpoint out{.name = e.name(),
                       .protocol = e.protocol(),
                       .port = e.port(),
                       .declared_protocol = e.declared_protocol(),
                       .expose = e.expose(),
                       .service_name = std::nullopt,
                       .app = e.app()};
  // The getter returns an empty string for an unset field as well, so both cases stay nullopt and
  // no endpoint carries a present but empty name.
  if (!e.service_name().empty()) out.service_name = e.service_name();
  return out;
}

ResolverPool pool_from_proto(const v1::ResolverPool& p) {
  ResolverPool out;
  out.pool = p.pool();
  out.service_names.assign(p.service_names().begin(), p.service_names().end());
  out.endpoints.reserve(static_cast<std::size_t>(p.endpoints_size()));
  for (const auto& e : p.endpoints()) out.endpoints.push_back(endpoint_from_proto(e));
  out.members.reserve(static_cast<std::size_t>(p.members_size()));
  for (const auto& m : p.members()) {
    // Offline members are copied too, with `online` false; whoever reads the pool has to test the
    // flag.
    out.members.push_back(ResolverMember{
        .slot = m.slot(),
        .address = m.address(),
        .healthy_endpoints = {m.healthy_endpoints().begin(), m.healthy_endpoints().end()},
        .online = m.online()});
  }
  out.serve_primary = p.serve_primary();
  return out;
}

}  // namespace

ResolverState from_proto(const v1::ResolverState& state) {
  ResolverState out;
  out.project = state.project();
  out.revision = state.revision();
  out.pools.reserve(static_cast<std::size_t>(state.pools_size()));
  for (const auto& p : state.pools()) out.pools.push_back(pool_from_proto(p));
  out.suffix = state.suffix();
  out.org_code = state.org_code();
  out.public_base_domain = state.public_base_domain();
  out.serve_public_zone = state.serve_public_zone();
  return out;
}

}  // namespace qel::agent
