// BLAKE3 with its standard 32-byte output.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qel::app {

using Blake3Hash = std::array<std::uint8_t, 32>;

Blake3Hash blake3_hash(std::string_view bytes);

}  // namespace qel::app
