/*
 * Converts the table of contents between its byte form and its structs. Parsing moves one position
 * through the payload and checks the remaining length before each read, since an entry's size is
 * known only once its flags are read. Encoding writes the same fields in the same order and
 * applies the same limits on entry count and raw length. Whether the entries fit the blob around
 * them is not judged here.
 */
#include "app/chunked/toc.h"

#include <algorithm>
#include <cstring>

#include "app/chunked/layout.h"
#include "app/chunked/le_bytes.h"

namespace qel::app {

ChunkedResult<ChunkedToc> ChunkedToc::parse(std::string_view payload) {
  if (payload.size() < kTocMagic.size()) return std::unexpected(ChunkedError::TocTruncated{});
  // Four or more bytes with a wrong magic are reported as such, even when the payload is too short
  // for a header.
  if (payload.substr(0, kTocMagic.size()) != kTocMagic) {
    return std::unexpected(ChunkedError::BadTocMagic{});
  }
  if (payload.size() < kTocHeaderSize) return std::unexpected(ChunkedError::TocTruncated{});
  ChunkedToc toc;
  toc.version = load_u32(payload, 4);
  toc.min_size = load_u32(payload, 8);
  toc.avg_size = load_u32(payload, 12);
  toc.max_size = load_u32(payload, 16);
  const std::uint32_t count = load_u32(payload, 20);
  if (count > kMaxTocEntries) return std::unexpected(ChunkedError::TooManyEntries{count});
  // The count is not trusted for a larger reservation than this.
  toc.entries.reserve(std::min<std::uint32_t>(count, 4096));

  std::size_t p = kTocHeaderSize;
  // Subtracting cannot wrap because p never passes the payload's end: it moves only after a check
  // for the bytes it skips. That must hold for each new field too.
  const auto fits = [&](std::size_t width) { return payload.size() - p >= width; };
  for (std::uint32_t i = 0; i < count; ++i) {
    TocEntry entry;
    if (!fits(32 + 8 + 8 + 4)) return std::unexpected(ChunkedError::TocTruncated{});
    std::memcpy(entry.id.data(), payload.data() + p, entry.id.size());
    entry.frame_offset = load_u64(payload, p + 32);
    entry.frame_length = load_u64(payload, p + 40);
    entry.raw_length = load_u32(payload, p + 48);
    p += 52;
    // Refused before the flags are read, so an oversized length is reported even if the payload
    // ends right after it.
    if (entry.raw_length > kMaxChunkRawLength) {
      return std::unexpected(ChunkedError::ChunkTooLarge{entry.raw_length});
    }
    if (!fits(1)) return std::unexpected(ChunkedError::TocTruncated{});
    const auto flags = static_cast<std::uint8_t>(payload[p]);
    p += 1;
    entry.compressed = (flags & kTocFlagCompressed) != 0;
    if ((flags & kTocFlagExtraId) != 0) {
      if (!fits(32)) return std::unexpected(ChunkedError::TocTruncated{});
      Blake3Hash extra{};
      std::memcpy(extra.data(), payload.data() + p, extra.size());
      entry.extra_id = extra;
      p += 32;
    }
    toc.entries.push_back(entry);
  }
  // Bytes left over after the last entry give the same error as missing ones. Two entries, one of
  // them with an extra id, need exactly 24 + 53 + 85 = 162 bytes.
  if (p != payload.size()) return std::unexpected(ChunkedError::TocTruncated{});
  return toc;
}

ChunkedResult<std::string> ChunkedToc::encode() const {
  if (entries.size() > kMaxTocEntries) {
    return std::unexpected(ChunkedError::TooManyEntries{entries.size()});
  }
  std::string out;
  // Counts an extra id for each entry, so the string does not have to grow while entries are
  // appended.
  out.reserve(kTocHeaderSize + kTocEntryWithExtraIdSize * entries.size());
  out += kTocMagic;
  append_u32(out, version);
  append_u32(out, min_size);
  append_u32(out, avg_size);
  append_u32(out, max_size);
  append_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const TocEntry& entry : entries) {
    // The parser refuses such a length, so writing it would produce a TOC that cannot be read
    // back.
    if (entry.raw_length > kMaxChunkRawLength) {
      return std::unexpected(ChunkedError::ChunkTooLarge{entry.raw_length});
    }
    out.append(reinterpret_cast<const char*>(entry.id.data()), entry.id.size());
    append_u64(out, entry.frame_offset);
    append_u64(out, entry.frame_length);
    append_u32(out, entry.raw_length);
    std::uint8_t flags = entry.compressed ? kTocFlagCompressed : 0;
    // The flag must agree with the bytes appended below, as the parser learns from it alone
    // whether an extra id follows.
    if (entry.extra_id) flags |= kTocFlagExtraId;
    out.push_back(static_cast<char>(flags));
    if (entry.extra_id) {
      out.append(reinterpret_cast<const char*>(entry.extra_id->data()), entry.extra_id->size());
    }
  }
  return out;
}

}  // namespace qel::app
