/*
 * Chooses which chunks get a compression attempt, using integer arithmetic alone and leaving the
 * encoding to a callback. The sample ranges and the verdict on them give the starting mode, and
 * the group walk then adjusts that mode from the chunks it encodes. Frames produced on the way are
 * kept in the plan so that they need not be encoded twice.
 */
#include "app/chunked/plan.h"

#include <algorithm>

namespace qel::app {
namespace {

constexpr std::uint64_t kSampleSize = 131'072;
constexpr std::size_t kGroupSize = 16;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace

// Yields one sample up to 128 KiB and four above it, which overlap in short payloads: 200,000
// bytes are sampled at 0, 22,976, 45,952 and 68,928.
std::vector<ByteRange> probe_sample_ranges(std::uint64_t length) {
  if (length == 0) return {};
  const std::uint64_t first = std::min(length, kSampleSize);
  const std::uint64_t rest = length - first;
  std::vector<ByteRange> ranges{{0, first}};
  const auto sample_at = [&](std::uint64_t start) {
    ranges.push_back({start, std::min(length, start + kSampleSize) - start});
  };
  if (length > kSampleSize) sample_at(rest / 3);
  if (rest / 3 + kSampleSize < length) sample_at(2 * rest / 3);
  if (2 * rest / 3 + kSampleSize < length) sample_at(rest);
  return ranges;
}

bool probe_verdict(std::uint64_t raw_length, std::uint64_t compressed_length) {
  return saturating_mul(100, compressed_length) < saturating_mul(97, raw_length);
}

// Below 1,310,720 raw bytes the fixed saving is the stricter test: a 1 MiB chunk must shrink to
// 983,040 bytes or less, which is 6.25 %.
bool keeps_zstd_frame(std::uint64_t raw_length, std::uint64_t compressed_length) {
  const std::uint64_t saved = raw_length > compressed_length ? raw_length - compressed_length : 0;
  return saturating_mul(95, raw_length) >= saturating_mul(100, compressed_length) && saved > 65'535;
}

ChunkPlan plan_chunk_groups(std::size_t chunk_count, bool compressible,
                            const ChunkFrameEncoder& encode) {
  ChunkPlan plan;
  plan.try_compression.assign(chunk_count, 0);
  std::size_t i = 0;
  while (i < chunk_count) {
    auto frame = encode(i);
    if (compressible) {
      // A failed encoding leaves the chunk flagged but not planned, so the later encoding tries it
      // again and can report the error.
      compressible = !frame || frame->compressed;
      if (frame) plan.planned.emplace(i, std::move(*frame));
      const std::size_t group_end = std::min(i + kGroupSize, chunk_count);
      std::fill(plan.try_compression.begin() + static_cast<std::ptrdiff_t>(i),
                plan.try_compression.begin() + static_cast<std::ptrdiff_t>(group_end), 1);
      i += kGroupSize;
    } else if (frame && frame->compressed) {
      plan.try_compression[i] = 1;
      plan.planned.emplace(i, std::move(*frame));
      compressible = true;
      // Groups are not aligned to multiples of 16: if chunk 16 is kept here, the next group covers
      // chunks 17 to 32.
      i += 1;
    } else {
      i += kGroupSize;
    }
  }
  return plan;
}

}  // namespace qel::app
