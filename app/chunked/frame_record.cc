#include "app/chunked/frame_record.h"

#include <nlohmann/json.hpp>

#include "app/digest.h"

namespace qel::app {

nlohmann::json frame_record_entry(const FrameInfo& frame) {
  // nlohmann::json keeps object keys sorted, which is the order the record is written in.
  return nlohmann::json{{"compressed", frame.compressed},
                        {"frame_cid", "blake3:" + hex_lower(frame.id)},
                        {"frame_length", frame.frame_length},
                        {"frame_offset", frame.frame_offset},
                        {"raw_length", frame.raw_length}};
}

}  // namespace qel::app
