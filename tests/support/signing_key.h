// A node signing key for tests: Ed25519 from a seed of 32 equal bytes, so each test file can
// pick its own key and proofs stay reproducible.
#pragma once

#include <cstdint>

#include "agent/node/signing_key.h"

namespace qel::test {

inline agent::SigningKey signing_key(std::uint8_t fill) {
  agent::SigningKey::Seed seed{};
  seed.fill(fill);
  return *agent::SigningKey::from_seed(seed);
}

}  // namespace qel::test
