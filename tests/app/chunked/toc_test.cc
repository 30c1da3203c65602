/*
 * These tests check that a TOC survives encoding and parsing, and that the encoder applies the
 * size limits too.
 */
#include "app/chunked/toc.h"

#include <gtest/gtest.h>

#include "app/chunked/layout.h"

namespace qel::app {
namespace {

TEST(ChunkedToc, EncodeAndParseAreInverse) {
  ChunkedToc toc{1, 10, 20, 30, {}};
  EXPECT_EQ(ChunkedToc::parse(toc.encode().value()).value(), toc);
  EXPECT_EQ(toc.encode()->size(), kTocHeaderSize);
  // The values sit at the limits. The last frame's end would overflow, yet parsing accepts it:
  // tiling is a separate check.
  toc.entries = {
      {blake3_hash("a"), 0, 5, 12'582'912, true, std::nullopt},
      {blake3_hash("b"), 5, UINT64_MAX - 5, 0, false, blake3_hash("c")},
      {blake3_hash("d"), UINT64_MAX, 1, 7, true, blake3_hash("e")},
  };
  const std::string payload = toc.encode().value();
  EXPECT_EQ(payload.size(), kTocHeaderSize + kTocEntrySize + 2 * kTocEntryWithExtraIdSize);
  EXPECT_EQ(payload[kTocHeaderSize + 52], '\x01');
  EXPECT_EQ(payload[kTocHeaderSize + kTocEntrySize + 52], '\x02');
  EXPECT_EQ(ChunkedToc::parse(payload).value(), toc);
}

TEST(ChunkedToc, EncodeRefusesWhatParseWould) {
  ChunkedToc toc{1, 0, 0, 0, {{blake3_hash("a"), 0, 5, 12'582'913, true, std::nullopt}}};
  EXPECT_EQ(toc.encode().error(), ChunkedError(ChunkedError::ChunkTooLarge{12'582'913}));
  // Replaces the oversized entry with default ones, so that only the count, 1,048,577, is over its
  // limit.
  toc.entries.assign(kMaxTocEntries + 1, TocEntry{});
  EXPECT_EQ(toc.encode().error(), ChunkedError(ChunkedError::TooManyEntries{kMaxTocEntries + 1}));
}

}  // namespace
}  // namespace qel::app
