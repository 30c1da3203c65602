// Reading a chunked-zstd layer with verification: the layer digest, the annotations, the TOC
// frame and its digest, the tiling of the frame region, then one streaming decode whose
// length must match the TOC.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "app/chunked/chunked_error.h"
#include "app/chunked/toc.h"

namespace qel::app {

// A descriptor's annotations, ordered by key.
using LayerAnnotations = std::map<std::string, std::string>;

struct OpenedToc {
  ChunkedToc toc;
  std::uint64_t toc_offset = 0;
  std::uint64_t total_raw_length = 0;  // what the frame region must decode to
};

// The decoded payload of a whole layer blob held in memory, checked against the descriptor's
// `digest` text and `annotations`. Each check fails with its own error, in the order above;
// frames are not checked one by one (their ids, flags and raw lengths are never compared
// with their contents).
ChunkedResult<std::string> decode_chunked_layer(std::string_view blob,
                                                const LayerAnnotations& annotations,
                                                std::string_view digest);

// The TOC of a blob located and pinned by the annotations, after every check short of
// decoding.
ChunkedResult<OpenedToc> open_chunked_toc(std::string_view blob,
                                          const LayerAnnotations& annotations);

// The sum of the entries' raw lengths when their frames follow each other without gap or
// overlap from offset 0 to exactly `toc_offset`, none of them empty.
ChunkedResult<std::uint64_t> check_toc_tiling(std::span<const TocEntry> entries,
                                              std::uint64_t toc_offset);

}  // namespace qel::app
