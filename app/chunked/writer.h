// Writing a chunked-zstd layer: the payload is cut into content-defined chunks, each chunk
// becomes a zstd frame when compression pays or a raw-block frame otherwise, the frames are
// encoded on worker threads and named by their BLAKE3 hash, and the TOC closes the blob. The
// blob depends only on the payload, the options and the chunker sizes, never on the threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/chunked/blake3.h"
#include "app/chunked/chunked_error.h"
#include "app/chunked/chunker.h"
#include "app/chunked/layout.h"
#include "app/chunked/plan.h"
#include "app/chunked/toc.h"

namespace qel::app {

struct ChunkedEncodeOptions {
  std::int32_t level = 3;  // zstd level of every compression the writer does
  // No compression at all: every frame is a raw-block frame.
  bool store_only = false;
  // The package builder's switch: no compressibility probe; the group plan starts in
  // compressible mode, as it does for an empty payload.
  bool skip_probe = false;
};

// What a caller may tune without changing the format.
struct ChunkedWriterSettings {
  // Recorded in the TOC as well.
  ChunkerSizes chunk_sizes{kChunkMinSize, kChunkAvgSize, kChunkMaxSize};
  // Worker threads at most; 0 takes the machine's available parallelism.
  unsigned parallelism = 0;
};

struct EncodedChunk {
  std::string frame;
  Blake3Hash id{};  // of the frame bytes
  std::uint32_t raw_length = 0;
  bool compressed = false;
};

struct ChunkedLayer {
  std::string blob;
  std::string digest;  // "sha256:" and the hex of the blob's SHA-256
  ChunkedToc toc;
  std::string toc_digest;  // of the TOC payload
  std::uint64_t toc_offset = 0;
  std::uint64_t total_raw_length = 0;  // the payload's length
};

ChunkedResult<ChunkedLayer> encode_chunked_layer(std::string_view payload,
                                                 const ChunkedEncodeOptions& options,
                                                 const ChunkedWriterSettings& settings = {});

// The descriptor annotations of a layer: the TOC offset in plain decimal, the TOC digest and
// the format version "1".
std::map<std::string, std::string> chunked_layer_annotations(const ChunkedLayer& layer);

// A chunk's frame: its zstd frame when `keeps_zstd_frame` says so, else its raw-block frame.
ChunkedResult<ChunkFrame> encode_chunk_frame(std::string_view chunk, int level);

// What every encoding of a chunk reads; shared read-only by the worker threads.
struct ChunkEncodingContext {
  std::string_view payload;
  std::span<const Chunk> chunks;
  const ChunkPlan& plan;
  int level = 0;
};

// Chunk `index`: its planned frame, else a compressed attempt when its flag is set, else its
// raw-block frame; then its id. The unit of work of the worker threads and of the
// single-threaded path, which pass the chunk they encoded before: its frame's memory is reused.
ChunkedResult<void> encode_chunk_at(const ChunkEncodingContext& context, std::size_t index,
                                    EncodedChunk& out);
// The same into a chunk of its own.
ChunkedResult<EncodedChunk> encode_chunk_at(const ChunkEncodingContext& context, std::size_t index);

// Called on the encoding call's own thread once per chunk, in index order, while the other
// chunks are still being encoded. The chunk lives only for the call: its frame's memory serves
// later chunks.
using EncodedChunkSink = std::function<void(std::size_t index, const EncodedChunk& chunk)>;

// Encodes every chunk, on the calling thread when `workers` < 2 or there is one chunk, else on
// `workers` threads that take indices from one counter. Every chunk reaches `sink`, unless an
// error ends the call: then the error of the first worker, in spawn order, that failed.
ChunkedResult<void> encode_chunks(const ChunkEncodingContext& context, std::size_t workers,
                                  const EncodedChunkSink& sink);

}  // namespace qel::app
