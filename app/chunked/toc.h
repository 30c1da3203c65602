// The table of contents of a chunked-zstd layer: one entry per frame, in frame order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chunked/blake3.h"
#include "app/chunked/chunked_error.h"

namespace qel::app {

struct TocEntry {
  Blake3Hash id{};  // BLAKE3 of the frame's bytes as stored
  std::uint64_t frame_offset = 0;
  std::uint64_t frame_length = 0;
  std::uint32_t raw_length = 0;  // what the frame decompresses to
  bool compressed = false;       // a zstd-compressed frame, else a raw-block frame
  std::optional<Blake3Hash> extra_id = std::nullopt;

  bool operator==(const TocEntry&) const = default;
};

struct ChunkedToc {
  std::uint32_t version = 0;
  std::uint32_t min_size = 0;
  std::uint32_t avg_size = 0;
  std::uint32_t max_size = 0;
  std::vector<TocEntry> entries;

  // Reads a TOC payload (the skippable frame's payload, without its 8-byte header). Flag bits
  // 2 to 7 are ignored; the payload must end exactly after the last entry. The version and
  // the chunker sizes are not checked here.
  static ChunkedResult<ChunkedToc> parse(std::string_view payload);
  // The payload bytes that `parse` reads back unchanged (flag bits 2 to 7 written as 0).
  ChunkedResult<std::string> encode() const;

  bool operator==(const ChunkedToc&) const = default;
};

}  // namespace qel::app
