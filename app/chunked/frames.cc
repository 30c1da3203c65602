/*
 * Writes zstd frames field by field in little-endian order, without calling the compressor. The
 * raw frame splits its input into blocks, while the skippable frame carries its payload whole.
 * Both store a 32-bit size, and a larger input is caught only by an assert.
 */
#include "app/chunked/frames.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "app/chunked/layout.h"
#include "app/chunked/le_bytes.h"

namespace qel::app {
namespace {

constexpr std::uint32_t kZstdFrameMagic = 0xFD2FB528;
constexpr char kSingleSegmentFourByteSize = static_cast<char>(0xA0);
constexpr std::uint32_t kLastBlock = 1;  // block header bit 0; type bits 1-2 are 0 (raw)

}  // namespace

std::string raw_zstd_frame(std::string_view bytes) {
  std::string out;
  raw_zstd_frame_into(out, bytes);
  return out;
}

// `bytes` must not point into `frame`, which is cleared before they are read.
void raw_zstd_frame_into(std::string& frame, std::string_view bytes) {
  assert(bytes.size() <= UINT32_MAX);
  frame.clear();
  // Rounds up, counting one block for empty input; the 9 bytes reserved below are magic,
  // descriptor and content size.
  const std::size_t blocks = std::max<std::size_t>(1, (bytes.size() + kStreamPieceSize - 1) / kStreamPieceSize);
  frame.reserve(9 + 3 * blocks + bytes.size());
  append_u32(frame, kZstdFrameMagic);
  frame.push_back(kSingleSegmentFourByteSize);
  append_u32(frame, static_cast<std::uint32_t>(bytes.size()));
  std::size_t at = 0;
  // The body runs once even for empty input, because a frame needs a last block.
  do {
    const std::size_t piece = std::min(kStreamPieceSize, bytes.size() - at);
    const bool last = at + piece == bytes.size();
    // The size sits above the three flag bits: a last piece of 5 bytes gives 5 * 8 + 1 = 41.
    append_le(frame, (static_cast<std::uint32_t>(piece) << 3) | (last ? kLastBlock : 0), 3);
    frame.append(bytes.substr(at, piece));
    at += piece;
  } while (at < bytes.size());
}

std::string skippable_frame(std::string_view payload) {
  assert(payload.size() <= UINT32_MAX);
  std::string out;
  out.reserve(kTocFrameHeaderSize + payload.size());
  append_u32(out, kTocFrameMagic);
  append_u32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  return out;
}

}  // namespace qel::app
