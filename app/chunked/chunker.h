// A content-defined chunker of the FastCDC (2020) kind: a gear hash rolled over the bytes
// after the minimum size, cut where the hash has zeros under a mask, the mask one bit stricter
// below the average size and one bit looser above it, and a hard cut at the maximum. The same
// bytes always give the same chunks, and an edit moves only the boundaries near it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qel::app {

struct ChunkerSizes {
  std::uint32_t min_size = 0;
  std::uint32_t avg_size = 0;
  std::uint32_t max_size = 0;
};

struct Chunk {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const Chunk&) const = default;
};

class Chunker {
 public:
  // Needs 1 <= min_size <= avg_size <= max_size and avg_size >= 4.
  explicit Chunker(ChunkerSizes sizes);

  // The length of the chunk that begins `data`: every byte when there are at most min_size,
  // else more than min_size and at most max_size.
  std::size_t cut(std::string_view data) const;
  // The chunks of `payload`, in order; none for an empty payload. Every chunk but the last
  // is longer than min_size; none is longer than max_size.
  std::vector<Chunk> split(std::string_view payload) const;

  const ChunkerSizes& sizes() const { return sizes_; }

 private:
  ChunkerSizes sizes_;
  std::uint64_t mask_below_avg_;
  std::uint64_t mask_above_avg_;
};

}  // namespace qel::app
