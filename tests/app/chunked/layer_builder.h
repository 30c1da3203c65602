// Test helpers: chunked layers assembled by hand from frames, and payloads of a known kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/chunked/frames.h"
#include "app/chunked/layout.h"
#include "app/chunked/reader.h"
#include "app/chunked/toc.h"
#include "app/chunked/writer.h"
#include "app/digest.h"

namespace qel::app::testing {

// One frame as stored in the blob. raw_length is the decoded size as the caller states it; nothing
// here checks it against the bytes.
struct FrameSpec {
  std::string bytes;
  std::uint32_t raw_length = 0;
  bool compressed = false;
};

// A layer blob with the annotations and digest that make it valid.
struct LayerParts {
  std::string blob;
  LayerAnnotations annotations;
  std::string digest;
};

// Offsets are a running sum of stored sizes: frames of 12 and 20 bytes start at 0 and 12. The hash
// also covers the stored bytes, not the decoded ones.
inline ChunkedToc toc_for(const std::vector<FrameSpec>& frames) {
  ChunkedToc toc{kTocVersion, kChunkMinSize, kChunkAvgSize, kChunkMaxSize, {}};
  std::uint64_t offset = 0;
  for (const FrameSpec& frame : frames) {
    toc.entries.push_back(TocEntry{blake3_hash(frame.bytes), offset, frame.bytes.size(),
                                   frame.raw_length, frame.compressed, std::nullopt});
    offset += frame.bytes.size();
  }
  return toc;
}

// The frames back to back, then `toc_payload` in the final skippable frame.
inline LayerParts assemble_layer(const std::vector<FrameSpec>& frames, const std::string& toc_payload) {
  LayerParts parts;
  for (const FrameSpec& frame : frames) parts.blob += frame.bytes;
  // Must run before the skippable frame is appended, because the blob's size at this point is
  // where that frame starts. The TOC digest covers the payload alone, without the frame's header.
  parts.annotations = {{std::string(kTocOffsetAnnotation), std::to_string(parts.blob.size())},
                       {std::string(kTocDigestAnnotation), sha256_digest(toc_payload)},
                       {std::string(kChunkedVersionAnnotation), "1"}};
  parts.blob += skippable_frame(toc_payload);
  // Taken last, since it covers the whole blob including the TOC frame.
  parts.digest = sha256_digest(parts.blob);
  return parts;
}

// Builds a TOC that matches the frames; the overload above also accepts a payload that does not.
inline LayerParts assemble_layer(const std::vector<FrameSpec>& frames) {
  return assemble_layer(frames, toc_for(frames).encode().value());
}

// Brings a written layer into the same shape as a hand-assembled one.
inline LayerParts parts_of(const ChunkedLayer& layer) {
  const auto annotations = chunked_layer_annotations(layer);
  return {layer.blob, LayerAnnotations(annotations.begin(), annotations.end()), layer.digest};
}

// Reads two digits per byte, so "28b5" gives 0x28 and 0xb5. An odd last digit is ignored, and a
// pair like "zz" makes std::stoi throw.
inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Bytes no compressor can shrink.
inline std::string random_bytes(std::size_t size, std::uint64_t seed) {
  // The standard fixes this generator's output, so a seed gives the same bytes with any library.
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// Words drawn at random from a small vocabulary: compresses about three to one, and its
// content-defined boundaries fall anywhere.
inline std::string text_like(std::size_t size, std::uint64_t seed) {
  static constexpr std::string_view kWords[] = {
      "layer ", "chunk ", "frame ", "zstd ",  "node ",  "agent ", "table ",  "of ",
      "the ",   "a ",     "raw ",   "block ", "blob ",  "digest ", "offset ", "length\n"};
  std::mt19937_64 random(seed);
  std::string out;
  // The longest word has 7 characters, so the loop overshoots by at most 6 bytes and the reserve
  // avoids reallocation.
  out.reserve(size + 16);
  while (out.size() < size) out += kWords[random() % std::size(kWords)];
  // Trims the overshoot, which may cut the last word short.
  out.resize(size);
  return out;
}

// Replaces any existing content. The temporary stream closes at the end of the statement, so the
// file can be read as soon as this returns.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qel::app::testing
