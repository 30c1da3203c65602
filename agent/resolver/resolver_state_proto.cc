/*
 * Converts the pushed protocol message to plain structs, level by level: the state, its pools,
 * then the endpoints and members of each. Values are copied, so the result does not depend on the
 * lifetime of the message. Repeated fields keep their order, which matters later: the first pool
 * wins a repeated service name and the first member a repeated slot. Nothing is checked here, and
 * ports stay 32 bits wide.
 */
#include "agent/resolver/resolver_state_proto.h"

#include "proto/agent.pb.h"

namespace qel::agent {
namespace {

template <class Field>
std::vector<std::string> texts(const Field& field) {
  return {field.begin(), field.end()};
}

ResolverEndpoint endpoint_from_proto(const v1::ResolverEndpoint& m) {
  ResolverEndpoint e;
  e.name = m.name();
  e.protocol = m.protocol();
  e.port = m.port();
  e.declared_protocol = m.declared_protocol();
  e.expose = m.expose();
  if (!m.service_name().empty()) e.service_name = m.service_name();
  e.app = m.app();
  return e;
}

ResolverMember member_from_proto(const v1::ResolverMember& m) {
  // Filled by position, so the order here must follow the fields of ResolverMember.
  return ResolverMember{m.slot(), m.address(), texts(m.healthy_endpoints()), m.online()};
}

ResolverPool pool_from_proto(const v1::ResolverPool& m) {
  ResolverPool p;
  p.pool = m.pool();
  p.service_names = texts(m.service_names());
  for (const auto& e : m.endpoints()) p.endpoints.push_back(endpoint_from_proto(e));
  for (const auto& member : m.members()) p.members.push_back(member_from_proto(member));
  p.serve_primary = m.serve_primary();
  return p;
}

}  // namespace

ResolverState resolver_state_from_proto(const v1::ResolverState& message) {
  ResolverState s;
  s.project = message.project();
  s.revision = message.revision();
  for (const auto& p : message.pools()) s.pools.push_back(pool_from_proto(p));
  s.suffix = message.suffix();
  s.org_code = message.org_code();
  s.public_base_domain = message.public_base_domain();
  s.serve_public_zone = message.serve_public_zone();
  return s;
}

}  // namespace qel::agent
