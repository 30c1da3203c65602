/*
 * Verifies a layer blob from the outside in and then decodes it. The digest of the whole blob
 * comes first, then the annotations lead to the TOC frame at the end, whose payload is hashed
 * before it is parsed. The parsed entries must cover the region before the TOC exactly, and the
 * sum of their raw lengths is handed to the decoder as the expected output size. Each step relies
 * on bounds that the steps before it established, so their order matters.
 */
#include "app/chunked/reader.h"

#include <limits>
#include <optional>

#include "app/chunked/layout.h"
#include "app/chunked/le_bytes.h"
#include "app/chunked/zstd_codec.h"
#include "app/digest.h"

namespace qel::app {
namespace {

// An unsigned decimal: one leading "+" allowed, then only digits, at least one; nothing else
// (no "-", no space), and no value above `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // Only one sign is removed, so "++5" fails at the second "+", and a lone "+" is left empty and
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication so that the value cannot wrap. With a max of 4,294,967,295
    // and 429,496,729 read so far, a next digit of 5 passes and a 6 is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

const std::string* find_annotation(const LayerAnnotations& annotations, std::string_view key) {
  const auto it = annotations.find(std::string(key));
  return it == annotations.end() ? nullptr : &it->second;
}

}  // namespace

ChunkedResult<std::string> decode_chunked_layer(std::string_view blob,
                                                const LayerAnnotations& annotations,
                                                std::string_view digest) {
  std::string computed = sha256_digest(blob);
  // The texts are compared as they are, so a digest that differs only in letter case is a
  // mismatch.
  if (computed != digest) {
    return std::unexpected(ChunkedError::LayerDigestMismatch{std::string(digest), std::move(computed)});
  }
  auto opened = open_chunked_toc(blob, annotations);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The view stops at the TOC offset, so the decoder is given the chunk frames without the TOC
  // frame.
  return decode_frame_region(blob.substr(0, opened->toc_offset), opened->total_raw_length);
}

ChunkedResult<OpenedToc> open_chunked_toc(std::string_view blob,
                                          const LayerAnnotations& annotations) {
  const std::string* offset_text = find_annotation(annotations, kTocOffsetAnnotation);
  if (offset_text == nullptr) {
    return std::unexpected(ChunkedError::MissingAnnotation{std::string(kTocOffsetAnnotation)});
  }
  const auto toc_offset = parse_decimal(*offset_text, std::numeric_limits<std::uint64_t>::max());
  if (!toc_offset) {
    return std::unexpected(ChunkedError::MalformedAnnotation{std::string(kTocOffsetAnnotation)});
  }
  const std::string* toc_digest = find_annotation(annotations, kTocDigestAnnotation);
  if (toc_digest == nullptr) {
    return std::unexpected(ChunkedError::MissingAnnotation{std::string(kTocDigestAnnotation)});
  }
  // This annotation may be absent; the version inside the TOC is checked further down in either
  // case.
  if (const std::string* version_text = find_annotation(annotations, kChunkedVersionAnnotation)) {
    const auto version = parse_decimal(*version_text, std::numeric_limits<std::uint32_t>::max());
    if (!version) {
      return std::unexpected(
          ChunkedError::MalformedAnnotation{std::string(kChunkedVersionAnnotation)});
    }
    if (*version != kTocVersion) {
      return std::unexpected(ChunkedError::UnsupportedVersion{static_cast<std::uint32_t>(*version)});
    }
  }

  // Keeps the addition in the next check from wrapping, which would let a huge offset pass as a
  // small one.
  if (*toc_offset > std::numeric_limits<std::uint64_t>::max() - kTocFrameHeaderSize) {
    return std::unexpected(ChunkedError::ArithmeticOverflow{});
  }
  if (blob.size() < *toc_offset + kTocFrameHeaderSize) {
    return std::unexpected(ChunkedError::TocOutOfBounds{blob.size()});
  }
  // The offset is known to lie inside the blob here, so the narrowing loses nothing and both
  // 4-byte loads stay in bounds.
  const auto at = static_cast<std::size_t>(*toc_offset);
  if (load_u32(blob, at) != kTocFrameMagic) return std::unexpected(ChunkedError::BadSkippableMagic{});
  const std::uint32_t payload_length = load_u32(blob, at + 4);
  if (payload_length > kMaxTocPayloadSize) {
    return std::unexpected(ChunkedError::TocTooLarge{payload_length});
  }
  // No overflow: the offset plus 8 fits in the blob, and the length is below 2^32.
  if (*toc_offset + kTocFrameHeaderSize + payload_length != blob.size()) {
    return std::unexpected(ChunkedError::TocNotFinal{});
  }
  // The TOC frame ends the blob, so the rest of the blob is the whole payload. Its digest is
  // compared before parsing, so the parser sees only bytes that match the annotation.
  const std::string_view payload = blob.substr(at + kTocFrameHeaderSize);
  std::string computed = sha256_digest(payload);
  if (computed != *toc_digest) {
    return std::unexpected(ChunkedError::TocDigestMismatch{*toc_digest, std::move(computed)});
  }
  auto toc = ChunkedToc::parse(payload);
  if (!toc) return std::unexpected(std::move(toc.error()));
  // The parser leaves the version unchecked, so a TOC whose own version differs from the annotated
  // one is stopped here.
  if (toc->version != kTocVersion) {
    return std::unexpected(ChunkedError::UnsupportedVersion{toc->version});
  }
  const auto total = check_toc_tiling(toc->entries, *toc_offset);
  if (!total) return std::unexpected(total.error());
  return OpenedToc{std::move(*toc), *toc_offset, *total};
}

ChunkedResult<std::uint64_t> check_toc_tiling(std::span<const TocEntry> entries,
                                              std::uint64_t toc_offset) {
  // Holds the end of the last frame, which must be the start of the next. Frames of 100 and 50
  // bytes at offsets 0 and 100 take it to 100 and 150, and only a TOC offset of 150 is accepted.
  std::uint64_t end = 0;
  std::uint64_t raw_sum = 0;
  for (const TocEntry& entry : entries) {
    if (entry.frame_offset != end || entry.frame_length == 0) {
      return std::unexpected(ChunkedError::TilingMismatch{});
    }
    if (__builtin_add_overflow(end, entry.frame_length, &end)) {
      return std::unexpected(ChunkedError::ArithmeticOverflow{});
    }
    if (end > toc_offset) return std::unexpected(ChunkedError::TilingMismatch{});
    // Entries from the parser cannot overflow this sum, being at most 1,048,576 of 12 MiB each;
    // the check covers spans passed in directly.
    if (__builtin_add_overflow(raw_sum, std::uint64_t{entry.raw_length}, &raw_sum)) {
      return std::unexpected(ChunkedError::ArithmeticOverflow{});
    }
  }
  // Catches a gap between the last frame and the TOC. An empty list passes only with a TOC offset
  // of 0 and gives a sum of 0.
  if (end != toc_offset) return std::unexpected(ChunkedError::TilingMismatch{});
  return raw_sum;
}

}  // namespace qel::app
