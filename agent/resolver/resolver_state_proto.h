// The pushed resolver state, from its protocol message to the plain values the resolver store
// and the organisation-name lookup keep.
#pragma once

#include "agent/resolver/resolver_state.h"

namespace qel::agent {

namespace v1 {
class ResolverState;
}

// Field by field; an empty service name is an absent one.
ResolverState resolver_state_from_proto(const v1::ResolverState& message);

}  // namespace qel::agent
