/*
 * Checks the content-defined chunker on seeded payloads, so each run sees the same bytes. The
 * tests cover the chunk sizes and their mean, the rule that a cut depends only on earlier bytes,
 * and how well boundaries survive an edit. That last property is what lets unchanged data keep its
 * chunks.
 */
#include "app/chunked/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "tests/app/chunked/layer_builder.h"

namespace qel::app {
namespace {

constexpr ChunkerSizes kSizes{2'048, 8'192, 24'576};

TEST(ChunkedChunker, ChunksTileThePayloadWithinTheSizes) {
  const Chunker chunker(kSizes);
  for (const std::string& payload :
       {testing::random_bytes(1 << 20, 11), testing::text_like(1 << 20, 12), std::string(100'000, 'z')}) {
    const auto chunks = chunker.split(payload);
    ASSERT_FALSE(chunks.empty());
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(chunks[i].offset, end);
      EXPECT_LE(chunks[i].length, kSizes.max_size);
      // The last chunk takes whatever is left and may be shorter than the minimum; the others must
      // be strictly longer.
      if (i + 1 < chunks.size()) {
        EXPECT_GT(chunks[i].length, kSizes.min_size);
      }
      end += chunks[i].length;
    }
    EXPECT_EQ(end, payload.size());
    EXPECT_EQ(chunker.split(payload), chunks);
  }
  EXPECT_TRUE(chunker.split("").empty());
  EXPECT_EQ(chunker.split("abc"), (std::vector<Chunk>{{0, 3}}));
}

// The masks set the mean: far off the average means a wrong mask, not bad luck.
TEST(ChunkedChunker, MeanChunkLengthIsNearTheAverage) {
  const Chunker chunker(kSizes);
  const std::string payload = testing::random_bytes(8 << 20, 13);
  const auto chunks = chunker.split(payload);
  const double mean = static_cast<double>(payload.size()) / static_cast<double>(chunks.size());
  EXPECT_GT(mean, kSizes.avg_size * 0.75);
  EXPECT_LT(mean, kSizes.avg_size * 1.5);
  const auto at_max = std::count_if(chunks.begin(), chunks.end(),
                                    [](const Chunk& c) { return c.length == kSizes.max_size; });
  // Fewer than one chunk in twenty may be cut by the size limit rather than by content.
  EXPECT_LT(at_max * 20, static_cast<long>(chunks.size()));
}

// A cut depends on the bytes before it alone: cutting a prefix that ends before the cut
// finds no cut, at any parity of its length.
TEST(ChunkedChunker, CutDependsOnlyOnTheBytesBeforeIt) {
  const Chunker chunker(kSizes);
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    // Longer than the maximum, so the size limit forces a cut inside the data even if the content
    // offers none.
    const std::string data = testing::random_bytes(kSizes.max_size + 100, 100 + seed);
    const std::size_t cut = chunker.cut(data);
    ASSERT_GT(cut, kSizes.min_size);
    for (std::size_t length = kSizes.min_size + 1; length <= data.size(); length += 97 + length % 2) {
      SCOPED_TRACE(length);
      // With a cut at 9,000, a prefix of 5,000 bytes comes back whole as 5,000, and one of 10,000
      // still cuts at 9,000.
      ASSERT_EQ(chunker.cut(std::string_view(data).substr(0, length)), std::min(length, cut));
    }
  }
}

TEST(ChunkedChunker, InsertionNearTheStartKeepsLaterBoundaries) {
  const Chunker chunker(kSizes);
  const std::string payload = testing::random_bytes(2 << 20, 14);
  std::string edited = payload;
  edited.insert(100, "inserted bytes");
  const auto ends = [&](const std::string& bytes, std::uint64_t shift) {
    std::set<std::uint64_t> out;
    // Subtracting the 14 inserted bytes puts the edited payload's ends back on the original's
    // scale, so equal numbers mean the same boundary. The insertion at 100 lies inside the first
    // chunk, so every end comes after it.
    for (const Chunk& c : chunker.split(bytes)) out.insert(c.offset + c.length - shift);
    return out;
  };
  const auto before = ends(payload, 0);
  const auto after = ends(edited, 14);
  std::size_t kept = 0;
  for (std::uint64_t end : before) kept += after.count(end);
  EXPECT_GT(kept * 100, before.size() * 95) << kept << " of " << before.size();
}

}  // namespace
}  // namespace qel::app
