#include "agent/server/report_id.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "rt/base64url.h"

namespace qel::agent {

std::string random_report_id() {
  std::array<std::uint8_t, 16> bytes{};
  // The generator is seeded by the operating system; failing here means no randomness is
  // left to the process at all.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  return rt::base64url_encode(bytes);
}

}  // namespace qel::agent
