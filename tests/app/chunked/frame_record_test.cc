/*
 * Checks the JSON form of a frame record: sorted keys, the id as prefixed lowercase hex, and an
 * offset that keeps all 64 bits.
 */
#include "app/chunked/frame_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qel::app {
namespace {

TEST(ChunkedFrameRecord, MembersInKeyOrder) {
  Blake3Hash id{};
  // Each byte is different, so a swapped or dropped one changes the expected text.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(frame_record_entry({id, 19, 31, 560, true}).dump(),
            R"({"compressed":true,"frame_cid":"blake3:a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf",)"
            R"("frame_length":31,"frame_offset":19,"raw_length":560})");
  EXPECT_EQ(frame_record_entry({id, UINT64_MAX, 0, 0, false})["frame_offset"].get<std::uint64_t>(), UINT64_MAX);
}

}  // namespace
}  // namespace qel::app
