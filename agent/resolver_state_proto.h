// The resolver state as the server sends it (a channel push, or the reply of an
// organisation-name lookup) turned into the plain values the resolver store takes.
#pragma once

#include "agent/resolver_state.h"

namespace qel::agent {

namespace v1 {
class ResolverState;
}

// Field for field; an empty endpoint service name reads as absent.
ResolverState from_proto(const v1::ResolverState& state);

}  // namespace qel::agent
