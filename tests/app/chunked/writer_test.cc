/*
 * These tests run the writer on real data, from splitting and probing to the finished blob, and
 * read the result back with the reader. They also look at single frames through the TOC entries:
 * whether each is raw or compressed, whether its id is the BLAKE3 hash of its bytes, and whether
 * blob and digest stay the same for any number of workers. The last test drives the encoding stage
 * directly with a chunk it must refuse.
 */
#include "app/chunked/writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/chunked/frames.h"
#include "app/chunked/reader.h"
#include "app/digest.h"
#include "tests/app/chunked/layer_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

using testing::from_hex;
using testing::parts_of;
using testing::random_bytes;
using testing::text_like;

// Chunks of 128 KiB to 384 KiB: text chunks save enough to keep their zstd frames.
constexpr ChunkedWriterSettings kSmall{.chunk_sizes = {131'072, 196'608, 393'216}};

// Frame offsets count from the start of the blob, so an entry can be cut out without further
// adjustment.
std::string frame_of(const ChunkedLayer& layer, const TocEntry& entry) {
  return layer.blob.substr(entry.frame_offset, entry.frame_length);
}

// The ASSERT leaves only this helper, not the calling test.
void expect_round_trip(const std::string& payload, const ChunkedLayer& layer) {
  const auto parts = parts_of(layer);
  const auto decoded = decode_chunked_layer(parts.blob, parts.annotations, parts.digest);
  ASSERT_TRUE(decoded) << decoded.error().text();
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of payload.
  EXPECT_TRUE(*decoded == payload);
}

TEST(ChunkedWriter, EmptyPayloadIsOneEmptyRawFrame) {
  const auto layer = encode_chunked_layer("", {});
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->blob,
            from_hex("28b52ffda0000000000100005e2a4d184d0000004f544f430100000000001000000040000000"
                     "c00001000000bdd61fd00df9958e0ef721658a28daddb354cc71fd26ca0472185a4dba944f7a"
                     "00000000000000000c000000000000000000000000"));
  // 12 bytes of empty raw frame, 8 of skippable frame header, 24 of TOC header and one 53-byte
  // entry. The frame is needed because the reader refuses a layer without any.
  EXPECT_EQ(layer->blob.size(), 97u);
  EXPECT_EQ(layer->toc_offset, 12u);
  EXPECT_EQ(layer->total_raw_length, 0u);
  EXPECT_EQ(layer->digest, "sha256:d8b08be299ff1393920b6a1946d3fe0c425dee69e80283d26c4dde70b7e84e5e");
  EXPECT_EQ(chunked_layer_annotations(*layer),
            (std::map<std::string, std::string>{
                {"org.qelvo.chunked.toc-digest",
                 "sha256:6690ae237e045f14064c7e3c63b6caee02eafc2db154f3d95256f778682191d1"},
                {"org.qelvo.chunked.toc-offset", "12"},
                {"org.qelvo.chunked.version", "1"}}));
  expect_round_trip("", *layer);
}

TEST(ChunkedWriter, RoundTripsThroughTheReader) {
  const struct {
    std::string name;
    std::string payload;
    ChunkedEncodeOptions options;
  } cases[] = {
      {"one byte", "x", {}},
      {"exactly the minimum", text_like(131'072, 21), {}},
      {"text", text_like(3'000'000, 22), {}},
      {"random", random_bytes(2'000'000, 23), {}},
      {"mixed, level 1, no probe",
       text_like(900'000, 24) + random_bytes(900'000, 25) + text_like(900'000, 26),
       {.level = 1, .skip_probe = true}},
      {"store only", text_like(1'000'000, 27), {.store_only = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layer = encode_chunked_layer(c.payload, c.options, kSmall);
    ASSERT_TRUE(layer) << layer.error().text();
    EXPECT_EQ(layer->total_raw_length, c.payload.size());
    EXPECT_EQ(layer->toc.min_size, kSmall.chunk_sizes.min_size);
    // After the frames come 8 bytes of skippable frame header, 24 of TOC header and 53 per entry.
    // The sum holds only while the writer adds no extra ids, which would lengthen their entries.
    EXPECT_EQ(layer->toc_offset + 8 + 24 + 53 * layer->toc.entries.size(), layer->blob.size());
    EXPECT_EQ(layer->digest, sha256_digest(layer->blob));
    expect_round_trip(c.payload, *layer);
  }
}

TEST(ChunkedWriter, FramesFollowTheData) {
  const std::string text = text_like(3'000'000, 31);
  const auto stored = encode_chunked_layer(text, {.store_only = true, .skip_probe = true}, kSmall).value();
  const auto random = encode_chunked_layer(random_bytes(3'000'000, 32), {}, kSmall).value();
  const auto compressed = encode_chunked_layer(text, {}, kSmall).value();
  // Guards the loops below, which would pass without checking anything if the list were empty.
  ASSERT_GT(stored.toc.entries.size(), 5u);
  ASSERT_GT(random.toc.entries.size(), 5u);
  std::uint64_t at = 0;
  for (const TocEntry& entry : stored.toc.entries) {
    EXPECT_FALSE(entry.compressed);
    // Entries follow the order of the payload, so the running sum of raw lengths gives each
    // chunk's start.
    EXPECT_EQ(frame_of(stored, entry), raw_zstd_frame(std::string_view(text).substr(at, entry.raw_length)));
    at += entry.raw_length;
  }
  for (const TocEntry& entry : random.toc.entries) EXPECT_FALSE(entry.compressed);
  // All but the last chunk, which may be too short to save 64 KiB.
  for (std::size_t i = 0; i + 1 < compressed.toc.entries.size(); ++i) {
    const TocEntry& entry = compressed.toc.entries[i];
    EXPECT_TRUE(entry.compressed);
    // Cross-multiplied to stay in integers: the frame must be smaller than 95 % of its chunk. The
    // 64 KiB rule asks for more with small chunks, since one of 131,072 bytes has to shrink to
    // half.
    EXPECT_LT(entry.frame_length * 100, std::uint64_t{entry.raw_length} * 95);
  }
}

// The probe samples the start, a third, two thirds and the end: all random here, so without
// skip_probe no chunk is tried beyond the first of its group; with it the first group is.
TEST(ChunkedWriter, SkipProbeStartsTheWalkCompressible) {
  std::string payload = random_bytes(4 << 20, 33);
  // Replaces as many bytes as it inserts, so the size stays 4,194,304 and the samples start at 0,
  // 1,354,410, 2,708,821 and 4,063,232. The text spans 300,000 to 1,200,000 and lies between the
  // first two samples.
  payload.replace(300'000, 900'000, text_like(900'000, 34));
  const auto probed = encode_chunked_layer(payload, {}, kSmall).value();
  const auto unprobed = encode_chunked_layer(payload, {.skip_probe = true}, kSmall).value();
  // The text lies in the first group: 16 chunks of more than 128 KiB each cover 2 MiB.
  std::size_t compressed = 0;
  for (const TocEntry& entry : probed.toc.entries) EXPECT_FALSE(entry.compressed);
  for (const TocEntry& entry : unprobed.toc.entries) compressed += entry.compressed;
  EXPECT_GE(compressed, 2u);
  // store_only wins over skip_probe: nothing is compressed even though the walk would start in
  // compressible mode.
  const auto stored = encode_chunked_layer(payload, {.store_only = true, .skip_probe = true}, kSmall).value();
  for (const TocEntry& entry : stored.toc.entries) EXPECT_FALSE(entry.compressed);
}

TEST(ChunkedWriter, KeepRuleOnRealChunks) {
  const struct {
    std::string name;
    std::string chunk;
    bool compressed;
  } cases[] = {
      {"small text saves under 64 KiB", text_like(60'000, 41), false},
      {"large text", text_like(400'000, 42), true},
      {"large random", random_bytes(400'000, 43), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = encode_chunk_frame(c.chunk, 3).value();
    EXPECT_EQ(frame.compressed, c.compressed);
    if (!c.compressed) {
      // A frame that fails the keep rule is replaced by the raw frame of the same chunk, not
      // merely marked as uncompressed. The 60,000-byte text ends up here however well it
      // compresses, as it cannot save 65,536 bytes.
      EXPECT_EQ(frame.bytes, raw_zstd_frame(c.chunk));
    }
  }
}

TEST(ChunkedWriter, SameBlobWhateverTheWorkerCount) {
  // Compressible and random stretches alternate, so the plan has to change mode along the way. The
  // layer digest covers the blob, so any influence of the worker count would give the same payload
  // different digests.
  const std::string payload = text_like(3'000'000, 51) + random_bytes(2'500'000, 52) + text_like(2'000'000, 53);
  std::vector<std::string> blobs;
  for (unsigned workers : {1u, 2u, 8u, 0u}) {
    SCOPED_TRACE(workers);
    auto settings = kSmall;
    settings.parallelism = workers;
    auto layer = encode_chunked_layer(payload, {}, settings);
    ASSERT_TRUE(layer);
    // More than 20 chunks means more than one group of 16, and enough work for 8 workers to finish
    // out of order.
    ASSERT_GT(layer->toc.entries.size(), 20u);
    // The blob is moved out last, after the checks that still need the layer.
    blobs.push_back(std::move(layer->blob));
  }
  for (std::size_t i = 1; i < blobs.size(); ++i) EXPECT_TRUE(blobs[i] == blobs[0]) << i;
}

TEST(ChunkedWriter, FrameIdsAreTheB3sumOfTheFrames) {
  const auto layer =
      encode_chunked_layer(text_like(1'000'000, 61) + random_bytes(600'000, 62), {}, kSmall).value();
  test::TempDir dir;
  std::vector<std::string> argv = {"b3sum", "--no-names"};
  for (std::size_t i = 0; i < layer.toc.entries.size(); ++i) {
    const auto path = dir / ("frame" + std::to_string(i));
    testing::write_file(path, frame_of(layer, layer.toc.entries[i]));
    argv.push_back(path.string());
  }
  // b3sum prints one line per file in argument order, and --no-names leaves just the hash, so line
  // i belongs to entry i. The command has to be installed on the machine.
  const auto result = test::run_process(argv);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  for (const TocEntry& entry : layer.toc.entries) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, hex_lower(entry.id));
  }
}

// A chunk that fails to encode ends the call with its error on either path; the chunks before
// it still arrive in order.
TEST(ChunkedWriter, EncodingErrorEndsTheCall) {
  const std::string payload = text_like(64 * 1024, 71);
  std::vector<Chunk> chunks;
  for (std::uint64_t i = 0; i < 64; ++i) chunks.push_back({i * 1024, 1024});
  chunks[40].length = std::uint64_t{1} << 32;  // refused before its bytes are read
  ChunkPlan plan;
  // No chunk is flagged and no frame is planned, so the encoder itself has to produce every frame.
  plan.try_compression.assign(chunks.size(), 0);
  const ChunkEncodingContext context{payload, chunks, plan, 3};
  for (std::size_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    std::vector<std::size_t> seen;
    const auto result = encode_chunks(context, workers, [&](std::size_t i, const EncodedChunk&) { seen.push_back(i); });
    ASSERT_FALSE(result);
    // The error carries a 32-bit length, so 2^32 is reported as the largest value that fits,
    // 4,294,967,295.
    EXPECT_EQ(result.error(), ChunkedError(ChunkedError::ChunkTooLarge{UINT32_MAX}));
    // Chunk 40 itself must not arrive. Fewer than 40 is allowed, since with several workers the
    // error may end the call before all earlier chunks are handed over; those that do arrive must
    // run from 0 without a gap.
    ASSERT_LE(seen.size(), 40u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
  }
}

}  // namespace
}  // namespace qel::app
