// Deciding which chunks of a payload are worth compressing, apart from the compressor: a probe
// of a few samples judges the payload as a whole, then a walk over groups of 16 chunks tries
// the first chunk of each group and lets its outcome decide for the rest of the group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/chunked/chunked_error.h"

namespace qel::app {

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The probe's samples for a payload of `length` bytes: the first 128 KiB, and, as far as the
// payload reaches beyond them, 128 KiB at a third and at two thirds of the rest and the last
// 128 KiB. None for an empty payload.
std::vector<ByteRange> probe_sample_ranges(std::uint64_t length);

// The probe's verdict on samples of `raw_length` bytes that compressed to `compressed_length`:
// compressible when they shrank by more than 3 % (100 C < 97 R, products saturating).
bool probe_verdict(std::uint64_t raw_length, std::uint64_t compressed_length);

// Whether a chunk's zstd frame is kept over a raw-block frame: it must save at least 5 %
// (95 raw >= 100 compressed, products saturating) and more than 65,535 bytes.
bool keeps_zstd_frame(std::uint64_t raw_length, std::uint64_t compressed_length);

// A chunk's frame: the bytes and whether they are a zstd-compressed frame.
struct ChunkFrame {
  std::string bytes;
  bool compressed = false;
};

struct ChunkPlan {
  // One flag per chunk: try compression when it is encoded.
  std::vector<std::uint8_t> try_compression;
  // Frames the walk already encoded, reused as they are.
  std::map<std::size_t, ChunkFrame> planned;
};

// Encodes chunk `index` as the writer would (a zstd frame when it pays, else a raw one).
using ChunkFrameEncoder = std::function<ChunkedResult<ChunkFrame>(std::size_t index)>;

// Walks `chunk_count` chunks starting in compressible mode or not. Compressible mode encodes
// the group's first chunk, flags the whole group (up to 16 chunks) and takes the frame's
// `compressed` as the next group's mode (compressible again when encoding failed).
// Incompressible mode encodes the group's first chunk: a kept zstd frame flags that chunk
// alone and switches to compressible mode at the next chunk; otherwise the group stays
// unflagged. Encoding errors are dropped here.
ChunkPlan plan_chunk_groups(std::size_t chunk_count, bool compressible,
                            const ChunkFrameEncoder& encode);

}  // namespace qel::app
