/*
 * Builds a layer blob from a payload held in memory. The payload is split into chunks and a plan
 * is made on the calling thread, which may already encode some frames; then workers encode chunks
 * in whatever order they finish. The calling thread passes finished chunks on by index, and the
 * callback appends each frame to the blob, its TOC entry and the running hash. The TOC is encoded
 * after the frames, because it needs their offsets, sizes and ids. Workers share the plan and
 * payload read-only and exchange results and buffers through atomics and a locked pool.
 */
#include "app/chunked/writer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/chunked/frames.h"
#include "app/chunked/zstd_codec.h"
#include "app/digest.h"

namespace qel::app {
namespace {

// A broken invariant of the writer itself, not a condition of the data: fatal, also in builds
// without assertions.
[[noreturn]] void invariant_broken(const char* what) {
  std::fprintf(stderr, "chunked writer: %s\n", what);
  std::abort();
}

// Returns a view without copying, so the payload must stay alive as long as the view is used.
std::string_view chunk_bytes(std::string_view payload, const Chunk& chunk) {
  return payload.substr(static_cast<std::size_t>(chunk.offset),
                        static_cast<std::size_t>(chunk.length));
}

// Sampled as a whole before any chunk is tried; a failed compression counts as compressible.
bool probe_compressible(std::string_view payload, int level) {
  const std::vector<ByteRange> samples = probe_sample_ranges(payload.size());
  if (samples.empty()) return true;
  std::uint64_t raw = 0;
  std::uint64_t compressed = 0;
  for (const ByteRange& sample : samples) {
    const auto frame = zstd_compress(
        payload.substr(static_cast<std::size_t>(sample.offset), static_cast<std::size_t>(sample.length)),
        level);
    if (!frame) return true;
    raw += sample.length;
    compressed += frame->size();
  }
  // The verdict is on the totals, so a sample that shrinks well can outweigh one that does not.
  // For four full samples, 524,288 bytes, the compressed total may be at most 508,559.
  return probe_verdict(raw, compressed);
}

// The raw-block frame's size, which no kept zstd frame exceeds.
std::uint64_t largest_frame_size(std::uint64_t length) {
  // Rounds up to whole blocks, with one block even for an empty chunk. 300,000 bytes take 3
  // blocks, which gives 9 + 9 + 300,000 = 300,018.
  const std::uint64_t blocks = std::max<std::uint64_t>(1, (length + kStreamPieceSize - 1) / kStreamPieceSize);
  return 9 + 3 * blocks + length;
}

std::size_t available_parallelism(unsigned configured) {
  if (configured != 0) return configured;
  // hardware_concurrency may return 0 when the count is unknown; one worker is then assumed.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Whether the chunk's zstd frame was kept; the frame replaces `frame`'s content.
ChunkedResult<bool> encode_chunk_frame_into(std::string& frame, std::string_view chunk, int level) {
  if (auto done = zstd_compress_into(frame, chunk, level); !done) return std::unexpected(done.error());
  // The size has to be judged before the next call, which overwrites the compressed attempt in the
  // same buffer.
  if (keeps_zstd_frame(chunk.size(), frame.size())) return true;
  raw_zstd_frame_into(frame, chunk);
  return false;
}

// Frame buffers handed back once their bytes are in the blob, for the chunks still to come:
// memory already in use costs no fresh pages.
class FramePool {
 public:
  // Gives an empty string when nothing has been returned yet, so a worker never waits for a
  // buffer. A reused one still holds its old bytes until the encoder replaces them.
  std::string take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::string frame = std::move(free_.back());
    free_.pop_back();
    return frame;
  }
  void give(std::string&& frame) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(frame));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> free_;
};

}  // namespace

ChunkedResult<ChunkFrame> encode_chunk_frame(std::string_view chunk, int level) {
  ChunkFrame frame;
  auto compressed = encode_chunk_frame_into(frame.bytes, chunk, level);
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  frame.compressed = *compressed;
  return frame;
}

ChunkedResult<void> encode_chunk_at(const ChunkEncodingContext& context, std::size_t index,
                                    EncodedChunk& out) {
  const Chunk& chunk = context.chunks[index];
  // Unreachable with the chunker's 32-bit sizes; a raw-block frame could not hold it.
  if (chunk.length > UINT32_MAX) return std::unexpected(ChunkedError::ChunkTooLarge{UINT32_MAX});
  const std::string_view bytes = chunk_bytes(context.payload, chunk);
  if (const auto planned = context.plan.planned.find(index); planned != context.plan.planned.end()) {
    // Copied, not moved, because the plan is const and shared by the workers; assign can use the
    // memory the output frame already has.
    out.frame.assign(planned->second.bytes);
    out.compressed = planned->second.compressed;
  } else if (context.plan.try_compression[index] != 0) {
    auto compressed = encode_chunk_frame_into(out.frame, bytes, context.level);
    if (!compressed) return std::unexpected(std::move(compressed.error()));
    out.compressed = *compressed;
  } else {
    raw_zstd_frame_into(out.frame, bytes);
    out.compressed = false;
  }
  // Hashes the frame as stored, so it has to follow whichever branch above filled it.
  out.id = blake3_hash(out.frame);
  out.raw_length = static_cast<std::uint32_t>(chunk.length);
  return {};
}

ChunkedResult<EncodedChunk> encode_chunk_at(const ChunkEncodingContext& context, std::size_t index) {
  EncodedChunk chunk;
  if (auto done = encode_chunk_at(context, index, chunk); !done) return std::unexpected(done.error());
  return chunk;
}

ChunkedResult<void> encode_chunks(const ChunkEncodingContext& context, std::size_t workers,
                                  const EncodedChunkSink& sink) {
  const std::size_t n = context.chunks.size();
  if (n < 2 || workers < 2) {
    // One chunk object serves the whole loop, so each frame can reuse the memory of the one
    // before, and the sink must not keep a reference to it.
    EncodedChunk chunk;
    for (std::size_t i = 0; i < n; ++i) {
      if (auto done = encode_chunk_at(context, i, chunk); !done) return std::unexpected(done.error());
      sink(i, chunk);
    }
    return {};
  }

  struct Worker {
    ChunkedResult<void> status;
    // A deque: published chunks stay where they are while the list grows.
    std::deque<std::pair<std::size_t, EncodedChunk>> results;
    bool panicked = false;
  };
  std::vector<Worker> state(workers);  // each entry is touched only by its worker until joined
  // One slot per chunk, null until the chunk is published. It points into a worker's results, so
  // those must outlive every use of the slot.
  std::vector<std::atomic<EncodedChunk*>> ready(n);
  FramePool pool;
  std::atomic<std::size_t> next_index{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<std::uint64_t> progress{0};  // bumped at every publication and every worker end
  // Only the calling thread waits on the counter, so waking one waiter is enough.
  const auto bump = [&progress] {
    progress.fetch_add(1);
    progress.notify_one();
  };
  const auto work = [&](Worker& self) {
    try {
      for (;;) {
        // Each index goes to exactly one worker. The counter runs past n by the end, as each
        // worker that is not stopped earlier draws one index too many.
        const std::size_t index = next_index.fetch_add(1, std::memory_order_seq_cst);
        if (index >= n) break;
        EncodedChunk chunk;
        chunk.frame = pool.take();
        if (auto done = encode_chunk_at(context, index, chunk); !done) {
          // Only this worker stops; the others go on drawing indices until they run out or fail
          // themselves.
          self.status = std::unexpected(done.error());
          break;
        }
        self.results.emplace_back(index, std::move(chunk));
        // The chunk must be in its final place before this store. The release pairs with the
        // acquire load in the calling thread, which makes the chunk's contents visible there.
        ready[index].store(&self.results.back().second, std::memory_order_release);
        bump();
      }
    } catch (...) {
      // An exception leaving a thread's function would end the process at once, so it is noted
      // here and acted on after the join.
      self.panicked = true;
    }
    // Reached after a normal end, an error and an exception alike, so the count covers workers
    // that stopped early.
    finished.fetch_add(1);
    bump();
  };

  {
    // Declared after all that the workers use. If the sink throws, the jthread destructors join
    // the workers while that state still exists.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (Worker& worker : state) {
      try {
        threads.emplace_back(work, std::ref(worker));
      } catch (const std::system_error&) {
        invariant_broken("failed to spawn thread");
      }
    }
    // Meanwhile this thread hands the chunks on in order as they become ready. When a worker
    // fails, a chunk may never come: it stops once every worker has ended.
    for (std::size_t at = 0; at < n;) {
      // A published chunk is this thread's alone: its worker never touches it again.
      if (EncodedChunk* chunk = ready[at].load(std::memory_order_acquire)) {
        // The sink has to finish with the frame before its buffer goes to the pool, where a worker
        // may take and overwrite it at once.
        sink(at, *chunk);
        pool.give(std::move(chunk->frame));
        ++at;
        continue;
      }
      const std::uint64_t seen = progress.load();
      if (ready[at].load(std::memory_order_acquire) != nullptr) continue;
      if (finished.load() == workers) break;
      progress.wait(seen);
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
      // The worker's flag and results are plain data, so they may be read only after its thread
      // has been joined.
      threads[i].join();
      if (state[i].panicked) invariant_broken("chunk worker panicked");
    }
  }

  std::vector<std::uint8_t> filled(n, 0);
  for (const Worker& worker : state) {
    // Errors are returned before the index check below, since a failed worker leaves indices
    // unfilled without any invariant being broken.
    if (!worker.status) return std::unexpected(worker.status.error());
    for (const auto& [index, chunk] : worker.results) filled[index] = 1;
  }
  if (std::find(filled.begin(), filled.end(), 0) != filled.end()) invariant_broken("all indices filled");
  return {};
}

ChunkedResult<ChunkedLayer> encode_chunked_layer(std::string_view payload,
                                                 const ChunkedEncodeOptions& options,
                                                 const ChunkedWriterSettings& settings) {
  const Chunker chunker(settings.chunk_sizes);
  // An empty payload becomes one chunk of length 0, so the layer still has one frame and one TOC
  // entry.
  const std::vector<Chunk> chunks =
      payload.empty() ? std::vector<Chunk>{Chunk{0, 0}} : chunker.split(payload);
  const std::size_t n = chunks.size();

  ChunkPlan plan;
  if (options.store_only) {
    // With no flags set and no planned frames, each chunk takes the raw-block branch of
    // encode_chunk_at.
    plan.try_compression.assign(n, 0);
  } else {
    const bool compressible = options.skip_probe || probe_compressible(payload, options.level);
    // Runs on the calling thread before any worker starts. It encodes with the same function and
    // level as the workers, so a planned frame can stand in for theirs.
    plan = plan_chunk_groups(n, compressible, [&](std::size_t i) {
      return encode_chunk_frame(chunk_bytes(payload, chunks[i]), options.level);
    });
  }
  // Refers to the plan and the chunks without owning them, so both must stay unchanged until
  // encode_chunks returns.
  const ChunkEncodingContext context{payload, chunks, plan, options.level};

  ChunkedLayer layer;
  const ChunkerSizes& sizes = settings.chunk_sizes;
  layer.toc = ChunkedToc{kTocVersion, sizes.min_size, sizes.avg_size, sizes.max_size, {}};
  layer.toc.entries.reserve(n);
  // An upper bound that avoids regrowing the blob. One raw chunk of 300,000 bytes gives 8 + 24 +
  // 53 + 300,018 = 300,103.
  std::uint64_t blob_size = kTocFrameHeaderSize + kTocHeaderSize + kTocEntrySize * n;
  for (const Chunk& chunk : chunks) blob_size += largest_frame_size(chunk.length);
  layer.blob.reserve(static_cast<std::size_t>(blob_size));
  // The blob is hashed as it grows, while later chunks are still being encoded.
  Sha256 blob_hash;
  const auto append = [&](std::size_t, const EncodedChunk& chunk) {
    // The entry is added before the frame, while the blob's size is still the frame's offset.
    // Appending in index order makes the frames adjacent, as check_toc_tiling demands. No lock is
    // needed, since the sink runs on this thread.
    layer.toc.entries.push_back(TocEntry{chunk.id, layer.blob.size(), chunk.frame.size(),
                                         chunk.raw_length, chunk.compressed, std::nullopt});
    layer.blob += chunk.frame;
    blob_hash.update(chunk.frame);
    layer.total_raw_length += chunk.raw_length;
  };
  // More workers than chunks would have nothing to do; a single chunk is encoded on this thread.
  const std::size_t workers = std::min(n, available_parallelism(settings.parallelism));
  if (auto encoded = encode_chunks(context, workers, append); !encoded) {
    return std::unexpected(std::move(encoded.error()));
  }

  auto toc_payload = layer.toc.encode();
  if (!toc_payload) return std::unexpected(std::move(toc_payload.error()));
  // Covers the payload without its 8-byte frame header, the same bytes that open_chunked_toc
  // hashes.
  layer.toc_digest = sha256_digest(*toc_payload);
  // Must be read before the TOC frame is appended, as it marks where that frame starts.
  layer.toc_offset = layer.blob.size();
  const std::string toc_frame = skippable_frame(*toc_payload);
  layer.blob += toc_frame;
  // The layer digest covers the whole blob, so the TOC frame has to be hashed too before the hash
  // is finished.
  blob_hash.update(toc_frame);
  layer.digest = blob_hash.finish_digest();
  return layer;
}

// The numbers are written as plain digits, which parse_decimal in the reader accepts. The layer
// must be complete, as its offset and digest are set last.
std::map<std::string, std::string> chunked_layer_annotations(const ChunkedLayer& layer) {
  return {{std::string(kTocOffsetAnnotation), std::to_string(layer.toc_offset)},
          {std::string(kTocDigestAnnotation), layer.toc_digest},
          {std::string(kChunkedVersionAnnotation), std::to_string(kTocVersion)}};
}

}  // namespace qel::app
