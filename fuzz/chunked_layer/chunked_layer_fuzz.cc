// libFuzzer entry: the input is a u64 little-endian TOC offset followed by a layer blob. The
// harness supplies what a descriptor would (the layer digest, and the TOC digest wherever the
// blob's TOC frame header lies within bounds), so inputs reach the TOC parser and the decoder.
// A decoded layer must match its TOC's total, and a parsed TOC must survive a re-encoding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/chunked/layout.h"
#include "app/chunked/reader.h"
#include "app/digest.h"

namespace {

std::uint64_t load_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "chunked layer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::app;
  if (size < 8) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::uint64_t toc_offset = load_le(input, 0, 8);
  const std::string_view blob = input.substr(8);

  std::string toc_digest = "sha256:" + std::string(64, '0');
  if (toc_offset <= blob.size() && blob.size() - toc_offset >= kTocFrameHeaderSize) {
    const std::uint64_t length = load_le(blob, static_cast<std::size_t>(toc_offset) + 4, 4);
    const std::uint64_t room = blob.size() - toc_offset - kTocFrameHeaderSize;
    toc_digest = sha256_digest(blob.substr(static_cast<std::size_t>(toc_offset) + kTocFrameHeaderSize,
                                           static_cast<std::size_t>(std::min(length, room))));
  }
  const LayerAnnotations annotations = {
      {std::string(kTocOffsetAnnotation), std::to_string(toc_offset)},
      {std::string(kTocDigestAnnotation), toc_digest},
      {std::string(kChunkedVersionAnnotation), "1"},
  };

  const auto decoded = decode_chunked_layer(blob, annotations, sha256_digest(blob));
  const auto opened = open_chunked_toc(blob, annotations);
  if (decoded && (!opened || decoded->size() != opened->total_raw_length)) {
    broken("decoded layer disagrees with its TOC");
  }
  if (opened) {
    const auto payload = opened->toc.encode();
    if (!payload) broken("a parsed TOC does not encode");
    const auto again = ChunkedToc::parse(*payload);
    if (!again || *again != opened->toc) broken("a parsed TOC does not read back");
  }
  return 0;
}
