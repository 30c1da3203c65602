/*
 * Checks the bytes of hand-built zstd frames: raw frames, which store their input uncompressed,
 * and skippable frames, which carry a payload that decoders pass over.
 */
#include "app/chunked/frames.h"

#include <gtest/gtest.h>

#include <string>

#include "app/chunked/zstd_codec.h"
#include "tests/app/chunked/layer_builder.h"

namespace qel::app {
namespace {

using testing::from_hex;

TEST(ChunkedFrames, RawFrameBytes) {
  EXPECT_EQ(raw_zstd_frame(""), from_hex("28b52ffda000000000010000"));
  EXPECT_EQ(raw_zstd_frame("ab"), from_hex("28b52ffda002000000110000" "6162"));
  EXPECT_EQ(skippable_frame("xyz"), from_hex("5e2a4d1803000000" "78797a"));
  EXPECT_EQ(skippable_frame(""), from_hex("5e2a4d1800000000"));
}

// Blocks hold at most 128 KiB; the last one carries the last-block bit.
TEST(ChunkedFrames, RawFrameBlocksSplitAt128KiB) {
  // A block header is little-endian, with the size above three low bits, the lowest marking the
  // last block. One leftover byte gives 1 * 8 + 1 = 9, hence "090000".
  const struct {
    std::size_t size;
    std::string first_header;  // at offset 9
    std::string second_header;  // after the first block, if any
  } cases[] = {
      {131'072, "010010", ""},
      {131'073, "000010", "090000"},
      {262'144, "000010", "010010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string input = testing::random_bytes(c.size, c.size);
    const std::string frame = raw_zstd_frame(input);
    const std::size_t blocks = c.second_header.empty() ? 1 : 2;
    // The frame header takes 9 bytes and each block header 3, so 131,073 bytes in two blocks make
    // 131,088.
    ASSERT_EQ(frame.size(), 9 + 3 * blocks + c.size);
    EXPECT_EQ(frame.substr(9, 3), from_hex(c.first_header));
    if (blocks == 2) {
      EXPECT_EQ(frame.substr(12 + 131'072, 3), from_hex(c.second_header));
    }
    EXPECT_TRUE(decode_frame_region(frame, c.size).value() == input);
  }
}

}  // namespace
}  // namespace qel::app
