/*
 * These tests pin the arithmetic that decides which chunks get compressed. Sample ranges feed a
 * probe verdict, the verdict sets the mode in which the walk over groups of 16 chunks starts, and
 * a keep rule decides whether a zstd frame is worth having. The walk gets a scripted encoder, so
 * no real compression runs here.
 */
#include "app/chunked/plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qel::app {
namespace {

// Above 131,072 bytes, sample k of 0 to 3 starts at k * (length - 131,072) / 3, multiplied before
// dividing. For 400,000 the span is 268,928, so sample 2 starts at 179,285; doubling the rounded
// third, 89,642, would give 179,284.
TEST(ChunkedPlan, ProbeSamplesDependOnTheLengthAlone) {
  const struct {
    std::uint64_t length;
    std::vector<ByteRange> samples;
  } cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {131'072, {{0, 131'072}}},
      {131'073, {{0, 131'072}, {0, 131'072}, {0, 131'072}, {1, 131'072}}},
      {200'000, {{0, 131'072}, {22'976, 131'072}, {45'952, 131'072}, {68'928, 131'072}}},
      {400'000, {{0, 131'072}, {89'642, 131'072}, {179'285, 131'072}, {268'928, 131'072}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(probe_sample_ranges(c.length), c.samples);
  }
}

TEST(ChunkedPlan, VerdictAndKeepRuleBoundaries) {
  EXPECT_TRUE(probe_verdict(100, 96));
  EXPECT_FALSE(probe_verdict(100, 97));
  // A strict test compressed * 100 < raw * 97 fits all three lines: 9,600 < 9,700 holds, 9,700 <
  // 9,700 does not, and two equal saturated products give false.
  EXPECT_FALSE(probe_verdict(UINT64_MAX, UINT64_MAX / 50));  // both products saturate

  const struct {
    std::uint64_t raw, compressed;
    bool kept;
  } cases[] = {
      {2'000'000, 1'900'000, true},    // 5 % saved
      {2'000'000, 1'920'000, false},   // 4 % saved
      {1'310'700, 1'245'165, false},   // 5 % and exactly 65,535 saved
      {1'310'700, 1'245'164, true},    // 65,536 saved
      {60'000, 0, false},              // everything saved, but less than 64 KiB
      {1'000'000, 1'000'001, false},   // grew
      {UINT64_MAX, UINT64_MAX / 100, true},
  };
  // A frame must save at least 5 % and at least 65,536 bytes. In the last case a product that
  // wrapped instead of saturating could turn the verdict round.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.raw << " -> " << c.compressed);
    EXPECT_EQ(keeps_zstd_frame(c.raw, c.compressed), c.kept);
  }
}

// The walk with scripted encoder outcomes: which chunks it encodes, which it flags, which
// frames it keeps.
TEST(ChunkedPlan, GroupWalks) {
  const struct {
    std::string name;
    std::size_t chunks;
    bool compressible;
    std::set<std::size_t> zstd, failing;  // the encoder's outcome per chunk; others raw
    std::vector<std::size_t> encoded;
    // Half-open range, so 0, 0 means that no chunk is flagged.
    std::size_t flagged_from, flagged_to;  // the chunks flagged for compression
    std::set<std::size_t> planned;
  } cases[] = {
      {"compressible throughout", 40, true, {0, 16, 32}, {}, {0, 16, 32}, 0, 40, {0, 16, 32}},
      {"incompressible throughout: each group tried once", 40, false, {}, {}, {0, 16, 32}, 0, 0, {}},
      {"switch at i + 1", 40, false, {16, 17}, {}, {0, 16, 17, 33}, 16, 40, {16, 17, 33}},
      {"compressible start, raw head", 40, true, {}, {}, {0, 16, 32}, 0, 16, {0}},
      {"failure keeps compressible mode", 20, true, {}, {0}, {0, 16}, 0, 20, {16}},
      {"failure in incompressible mode skips the group", 40, false, {}, {16}, {0, 16, 32}, 0, 0, {}},
      {"no chunks", 0, true, {}, {}, {}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> encoded;
    // In "switch at i + 1" chunk 16 succeeds in incompressible mode, so a new group starts at 17
    // and the next at 33. Chunk 33 comes out raw but is still planned, because its group began in
    // compressible mode.
    const auto plan = plan_chunk_groups(c.chunks, c.compressible, [&](std::size_t i) -> ChunkedResult<ChunkFrame> {
      encoded.push_back(i);
      if (c.failing.count(i)) return std::unexpected(ChunkedError(ChunkedError::ZstdStream{"scripted"}));
      return ChunkFrame{"frame " + std::to_string(i), c.zstd.count(i) > 0};
    });
    EXPECT_EQ(encoded, c.encoded);
    // Must stop the test on a mismatch, since the loop below indexes up to c.chunks.
    ASSERT_EQ(plan.try_compression.size(), c.chunks);
    for (std::size_t i = 0; i < c.chunks; ++i) {
      EXPECT_EQ(plan.try_compression[i] != 0, i >= c.flagged_from && i < c.flagged_to) << i;
    }
    std::set<std::size_t> planned;
    for (const auto& [index, frame] : plan.planned) {
      planned.insert(index);
      EXPECT_EQ(frame.bytes, "frame " + std::to_string(index));
      EXPECT_EQ(frame.compressed, c.zstd.count(index) > 0);
    }
    EXPECT_EQ(planned, c.planned);
  }
}

}  // namespace
}  // namespace qel::app
