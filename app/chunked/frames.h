// Frames of a chunked-zstd layer that are built by hand: the raw-block zstd frame and the
// skippable frame that carries the TOC.
#pragma once

#include <string>
#include <string_view>

namespace qel::app {

// A standard zstd frame that stores `bytes` uncompressed (fewer than 2^32 of them): magic,
// header descriptor 0xA0 (4-byte content size, single segment, no checksum), the content size,
// then raw blocks of at most 128 KiB. Empty input gives one empty last block: 12 bytes.
std::string raw_zstd_frame(std::string_view bytes);
// The same frame in place of `frame`'s content, reusing its memory.
void raw_zstd_frame_into(std::string& frame, std::string_view bytes);

// The TOC frame: skippable magic, u32 payload length, payload (at most 4 GiB - 1 bytes).
std::string skippable_frame(std::string_view payload);

}  // namespace qel::app
