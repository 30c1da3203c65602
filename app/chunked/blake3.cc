/*
 * Hashes a byte string in one pass with the BLAKE3 C library, keeping no state between calls.
 */
#include "app/chunked/blake3.h"

#include <blake3.h>

namespace qel::app {

Blake3Hash blake3_hash(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Blake3Hash out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace qel::app
