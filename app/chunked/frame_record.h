// The JSON record of one frame of a chunked blob, for uploads that address frames.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "app/chunked/blake3.h"

namespace qel::app {

struct FrameInfo {
  Blake3Hash id{};  // BLAKE3 of the frame's bytes
  std::uint64_t frame_offset = 0;
  std::uint64_t frame_length = 0;
  std::uint32_t raw_length = 0;
  bool compressed = false;
};

// {"compressed", "frame_cid": "blake3:" + lower-case hex of the id, "frame_length",
// "frame_offset", "raw_length"}, keys in ascending order.
nlohmann::json frame_record_entry(const FrameInfo& frame);

}  // namespace qel::app
