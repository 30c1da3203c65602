// The chunked-zstd layer layout: independent zstd frames, one per chunk, back to back from
// byte 0, then the table of contents (TOC) in a final zstd skippable frame. Three annotations
// on the layer's descriptor locate the TOC and pin its digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::app {

// Annotation keys of a chunked layer's descriptor.
inline constexpr std::string_view kTocOffsetAnnotation = "org.qelvo.chunked.toc-offset";
inline constexpr std::string_view kTocDigestAnnotation = "org.qelvo.chunked.toc-digest";
inline constexpr std::string_view kChunkedVersionAnnotation = "org.qelvo.chunked.version";

// The zstd skippable-frame magic with nibble 0xE; the frame is the magic, a u32 payload
// length and the payload.
inline constexpr std::uint32_t kTocFrameMagic = 0x184D2A5E;
inline constexpr std::size_t kTocFrameHeaderSize = 8;
inline constexpr std::uint32_t kMaxTocPayloadSize = 67'108'864;  // 64 MiB

// The TOC payload: "OTOC", version, min, avg and max chunk size, entry count (u32 each),
// then the entries.
inline constexpr std::string_view kTocMagic = "OTOC";
inline constexpr std::uint32_t kTocVersion = 1;
inline constexpr std::size_t kTocHeaderSize = 24;
inline constexpr std::uint32_t kMaxTocEntries = 1'048'576;
// An entry: id (32), frame offset (u64), frame length (u64), raw length (u32), flags (u8),
// and the optional 32-byte extra id.
inline constexpr std::size_t kTocEntrySize = 53;
inline constexpr std::size_t kTocEntryWithExtraIdSize = 85;
inline constexpr std::uint8_t kTocFlagCompressed = 0x01;
inline constexpr std::uint8_t kTocFlagExtraId = 0x02;

// The largest chunk, and so the largest raw length an entry may declare.
inline constexpr std::uint32_t kMaxChunkRawLength = 12'582'912;  // 12 MiB

// The chunker sizes the writer uses and records in the TOC.
inline constexpr std::uint32_t kChunkMinSize = 1'048'576;   // 1 MiB
inline constexpr std::uint32_t kChunkAvgSize = 4'194'304;   // 4 MiB
inline constexpr std::uint32_t kChunkMaxSize = 12'582'912;  // 12 MiB

// Frames that need a window above 32 MiB are refused when decoding.
inline constexpr int kDecodeWindowLogMax = 25;
// The decoder hands out its output in pieces of this size; raw-block frames cut their input
// into blocks of the same size.
inline constexpr std::size_t kStreamPieceSize = 131'072;  // 128 KiB

}  // namespace qel::app
