/*
 * These tests build small chunked layers, damage them in one place and compare the reader's exact
 * error text. A layer is a run of zstd frames followed by a skippable frame that holds the TOC,
 * with annotations giving the TOC's offset and digest and a separate digest over the whole blob.
 * Since the digests cover the bytes inside them, each change is made at its own stage, and
 * whatever encloses it is rebuilt afterwards so that the reader gets as far as the check under
 * test.
 */
#include "app/chunked/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "app/chunked/frames.h"
#include "app/chunked/layout.h"
#include "tests/app/chunked/layer_builder.h"

namespace qel::app {
namespace {

using testing::assemble_layer;
using testing::FrameSpec;
using testing::from_hex;
using testing::LayerParts;
using testing::toc_for;

// A frame the zstd command wrote: "chunked layer " 40 times, 560 bytes, in 31.
const std::string kCliFrame = from_hex("28b52ffd603001ad0000706368756e6b6564206c617965722001001fa29a4a");

// The raw frame takes 12 bytes of framing plus 7 of content, 19 in all, so the second frame starts
// at 19 and the TOC at 19 + 31 = 50. Several cases below rely on these positions.
std::vector<FrameSpec> two_frames() {
  return {{raw_zstd_frame("hello, "), 7, false}, {kCliFrame, 560, true}};
}

// 7 + 40 * 14 = 567 bytes, the total that the length errors below mention.
std::string two_frame_payload() {
  std::string payload = "hello, ";
  for (int i = 0; i < 40; ++i) payload += "chunked layer ";
  return payload;
}

// Overwrites four bytes in place, lowest byte first, which is the byte order of the layer's
// integers. It does not grow the string, so at + 4 must not exceed its size.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Entry k of a TOC payload without extra ids starts here.
constexpr std::size_t entry_at(std::size_t k) { return kTocHeaderSize + kTocEntrySize * k; }

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, or the loop would never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ChunkedReader, GoldenTwoFrameLayerDecodes) {
  const LayerParts layer = assemble_layer(two_frames());
  // Comparing the whole blob pins the on-disk format: a change to field order, field width or byte
  // order fails here even if writer and reader change together and still agree.
  EXPECT_EQ(layer.blob,
            from_hex("28b52ffda00700000039000068656c6c6f2c2028b52ffd603001ad0000706368756e6b6564"
                     "206c617965722001001fa29a4a5e2a4d18820000004f544f43010000000000100000004000"
                     "0000c000020000007b9ccf5ad2b095ef2c93d43aac7d6dbb30e221bb5adb57a49465e17225f7"
                     "fa33000000000000000013000000000000000700000000d25760e703b906bb105a1342183665"
                     "4fb92c3059036e3c10e968983e36eee67913000000000000001f000000000000003002000001"));
  EXPECT_EQ(layer.digest, "sha256:6cce535b2f1c9d7569a4218de7c74a3003f185ffcce28dc353a4f7be850fc6d2");
  EXPECT_EQ(layer.annotations.at(std::string(kTocOffsetAnnotation)), "50");
  EXPECT_EQ(layer.annotations.at(std::string(kTocDigestAnnotation)),
            "sha256:d244ba288660e9d97041e5ffd23819c298327577ddd7b050bcd7372d568a5eba");
  const auto decoded = decode_chunked_layer(layer.blob, layer.annotations, layer.digest);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, two_frame_payload());

  const auto opened = open_chunked_toc(layer.blob, layer.annotations);
  ASSERT_TRUE(opened);
  // The two frames take 19 + 31 bytes, and the TOC frame follows them directly.
  EXPECT_EQ(opened->toc_offset, 50u);
  EXPECT_EQ(opened->total_raw_length, 567u);
  EXPECT_EQ(opened->toc, toc_for(two_frames()));
}

// One small valid layer, changed in one place per case: each check of the reader in turn.
TEST(ChunkedReader, EveryCheckFailsWithItsOwnText) {
  using Frames = std::vector<FrameSpec>;
  // The three hooks run in the order shape, payload, layer, and a null hook is skipped. Choose the
  // earliest stage that can express the change: a TOC edited in the payload hook still gets a
  // matching digest annotation, while a change in the layer hook leaves the annotations as they
  // were.
  struct Case {
    std::string name = {};
    std::function<void(Frames&, ChunkedToc&)> shape = nullptr;  // before the TOC is encoded
    std::function<void(std::string&)> payload = nullptr;         // the encoded TOC payload
    std::function<void(LayerParts&)> layer = nullptr;            // the assembled layer
    bool keep_digest = false;  // else the layer digest is made to match the changed blob
    // Empty: the layer decodes. "{blob-size}", "{blob-digest}", "{toc-digest}" and
    // "{TOC-DIGEST}" (upper-case hex) stand for the values of the case's layer.
    std::string error = {};
  };
  const auto annotation = [](std::string_view key, std::string value) {
    // The key is copied into the closure, so the hook does not depend on the storage behind the
    // string_view.
    return [key = std::string(key), value](LayerParts& l) { l.annotations[key] = value; };
  };
  const auto drop = [](std::string_view key) {
    return [key = std::string(key)](LayerParts& l) { l.annotations.erase(key); };
  };
  // Byte 20 of the TOC payload holds the entry count, the last field of the 24-byte header. Only
  // the number changes; the entries stay as they are.
  const auto count = [](std::uint32_t n) { return [n](std::string& p) { put_u32(p, 20, n); }; };
  const auto toc_length = [](std::uint32_t n) {
    return [n](LayerParts& l) {
      // The length field of the skippable frame follows its 4-byte magic, so with the TOC at 50
      // this writes bytes 54 to 57. The position comes from the annotation, which must still be
      // the right one at this point.
      put_u32(l.blob, std::stoull(l.annotations.at(std::string(kTocOffsetAnnotation))) + 4, n);
    };
  };
  const auto malformed = [](std::string_view key) {
    return "chunked layer annotation " + std::string(key) + " is malformed";
  };
  const std::string offset_key(kTocOffsetAnnotation);
  const std::string version_key(kChunkedVersionAnnotation);
  const std::string truncated = "chunked TOC bytes are truncated or malformed";
  const std::string tiling = "chunked TOC frames do not tile the frame region exactly";
  const std::string overflow = "chunked TOC arithmetic overflowed";

  // Limits are tested in pairs, the last accepted value and the first refused one. The offset 2^64
  // - 8 plus the 8-byte frame header overflows, while 2^64 - 9 plus 8 just fits and fails the
  // bounds check instead. An accepted limit shows itself by a later error: a raw length of
  // 12,582,912 passes the cap, and then the declared total 12,582,912 + 560 = 12,583,472 does not
  // match the 567 bytes decoded. Cases without an error must decode to the unchanged payload.
  const Case cases[] = {
      {.name = "valid"},
      {.name = "no version annotation", .layer = drop(version_key)},
      {.name = "version +1", .layer = annotation(version_key, "+1")},
      {.name = "offset with plus and zeros", .layer = annotation(offset_key, "+00050")},
      {.name = "flag bits 2 to 7", .payload = [](std::string& p) { p[entry_at(0) + 52] |= '\xfc'; }},
      {.name = "extra id",
       .shape = [](Frames&, ChunkedToc& t) { t.entries[1].extra_id = blake3_hash("x"); }},

      {.name = "layer digest before annotations",
       .layer = [](LayerParts& l) {
         // Both the annotations and the digest are wrong here, so the error also shows which check
         // comes first: the layer digest is compared before any annotation is looked up.
         l.annotations.clear();
         l.digest = "sha256:" + std::string(64, '0');
       },
       .keep_digest = true,
       .error = "chunked layer digest mismatch: expected sha256:" + std::string(64, '0') +
                ", computed {blob-digest}"},
      {.name = "upper-case layer digest",
       .layer = [](LayerParts& l) {
         // Digests are compared as text, so the same value in upper case is a mismatch. The prefix
         // changes as well, which is why the expected text spells it SHA256.
         std::transform(l.digest.begin(), l.digest.end(), l.digest.begin(), ::toupper);
       },
       .keep_digest = true,
       .error = "chunked layer digest mismatch: expected SHA256:{BLOB-DIGEST}, computed {blob-digest}"},
      {.name = "no offset", .layer = drop(offset_key),
       .error = "chunked layer is missing annotation org.qelvo.chunked.toc-offset"},
      {.name = "no toc digest", .layer = drop(kTocDigestAnnotation),
       .error = "chunked layer is missing annotation org.qelvo.chunked.toc-digest"},
      {.name = "empty offset", .layer = annotation(offset_key, ""), .error = malformed(offset_key)},
      {.name = "lone plus", .layer = annotation(offset_key, "+"), .error = malformed(offset_key)},
      {.name = "negative offset", .layer = annotation(offset_key, "-50"), .error = malformed(offset_key)},
      {.name = "offset with space", .layer = annotation(offset_key, "50 "), .error = malformed(offset_key)},
      {.name = "two plus signs", .layer = annotation(offset_key, "++50"), .error = malformed(offset_key)},
      {.name = "offset 2^64", .layer = annotation(offset_key, "18446744073709551616"),
       .error = malformed(offset_key)},
      {.name = "version x", .layer = annotation(version_key, "x"), .error = malformed(version_key)},
      {.name = "version -1", .layer = annotation(version_key, "-1"), .error = malformed(version_key)},
      {.name = "empty version", .layer = annotation(version_key, ""), .error = malformed(version_key)},
      {.name = "version 2^32", .layer = annotation(version_key, "4294967296"),
       .error = malformed(version_key)},
      {.name = "version 2", .layer = annotation(version_key, "2"),
       .error = "chunked TOC format version 2 is unsupported (expected 1)"},
      {.name = "TOC version 2", .shape = [](Frames&, ChunkedToc& t) { t.version = 2; },
       .error = "chunked TOC format version 2 is unsupported (expected 1)"},
      {.name = "offset 2^64 - 8", .layer = annotation(offset_key, "18446744073709551608"),
       .error = overflow},
      {.name = "offset 2^64 - 9", .layer = annotation(offset_key, "18446744073709551607"),
       .error = "chunked TOC offset/length is out of bounds of the {blob-size}-byte blob"},
      {.name = "fewer than 8 bytes left",
       .layer = [](LayerParts& l) { l.annotations[std::string(kTocOffsetAnnotation)] = std::to_string(l.blob.size() - 7); },
       .error = "chunked TOC offset/length is out of bounds of the {blob-size}-byte blob"},
      {.name = "offset at a frame", .layer = annotation(offset_key, "0"),
       .error = "chunked TOC skippable frame magic is wrong (blob is not chunked-zstd)"},
      {.name = "byte after the TOC frame", .layer = [](LayerParts& l) { l.blob += '\0'; },
       .error = "chunked TOC skippable frame must be the final frame in the blob"},
      {.name = "TOC length 64 MiB + 1", .layer = toc_length(67'108'865),
       .error = "chunked TOC byte length 67108865 exceeds the 67108864-byte cap"},
      {.name = "TOC length 64 MiB accepted, then not final", .layer = toc_length(67'108'864),
       .error = "chunked TOC skippable frame must be the final frame in the blob"},
      {.name = "upper-case toc digest",
       .layer = [](LayerParts& l) {
         auto& digest = l.annotations[std::string(kTocDigestAnnotation)];
         // Starts at 7 to leave the "sha256:" prefix alone, so that only the case of the hex
         // digits differs.
         std::transform(digest.begin() + 7, digest.end(), digest.begin() + 7, ::toupper);
       },
       .error = "chunked TOC digest mismatch: expected {TOC-DIGEST}, computed {toc-digest}"},
      {.name = "three TOC bytes", .payload = [](std::string& p) { p = "OTO"; }, .error = truncated},
      {.name = "bad TOC magic", .payload = [](std::string& p) { p[0] = 'X'; },
       .error = "chunked TOC bad magic (not an QEL chunked TOC)"},
      {.name = "header cut short", .payload = [](std::string& p) { p.resize(23); }, .error = truncated},
      {.name = "count 2^20 + 1", .payload = count(1'048'577),
       .error = "chunked TOC entry count 1048577 exceeds the 1048576-entry cap"},
      {.name = "count 2^20 accepted, then truncated", .payload = count(1'048'576), .error = truncated},
      {.name = "entry cut short", .payload = [](std::string& p) { p.pop_back(); }, .error = truncated},
      {.name = "trailing byte", .payload = [](std::string& p) { p += '\0'; }, .error = truncated},
      {.name = "extra id flag without the id",
       .payload = [](std::string& p) { p[entry_at(1) + 52] |= kTocFlagExtraId; }, .error = truncated},
      {.name = "raw length 12 MiB + 1", .payload = [](std::string& p) { put_u32(p, entry_at(0) + 48, 12'582'913); },
       .error = "chunked chunk raw length 12582913 exceeds the 12582912-byte max chunk size"},
      {.name = "raw length 12 MiB accepted", .payload = [](std::string& p) { put_u32(p, entry_at(0) + 48, 12'582'912); },
       .error = "chunked stream decompressed to 567 bytes, TOC declares 12583472"},
      {.name = "first frame at 1", .shape = [](Frames&, ChunkedToc& t) { t.entries[0].frame_offset = 1; },
       .error = tiling},
      {.name = "gap", .shape = [](Frames&, ChunkedToc& t) { t.entries[1].frame_offset += 1; t.entries[1].frame_length -= 1; },
       .error = tiling},
      {.name = "overlap", .shape = [](Frames&, ChunkedToc& t) { t.entries[1].frame_offset -= 1; t.entries[1].frame_length += 1; },
       .error = tiling},
      {.name = "zero-length frame",
       .shape = [](Frames&, ChunkedToc& t) {
         // The new entry starts at 19, where the first frame ends, and has length 0, so the next
         // frame still starts where this one ends and the last still ends at 50. Offsets alone
         // would accept it; the tiling check has to refuse empty frames in their own right.
         t.entries.insert(t.entries.begin() + 1, TocEntry{.frame_offset = t.entries[1].frame_offset});
       },
       .error = tiling},
      {.name = "last frame ends early", .shape = [](Frames&, ChunkedToc& t) { t.entries[1].frame_length -= 1; },
       .error = tiling},
      {.name = "last frame ends in the TOC", .shape = [](Frames&, ChunkedToc& t) { t.entries[1].frame_length += 1; },
       .error = tiling},
      {.name = "frame end overflows",
       .shape = [](Frames&, ChunkedToc& t) { t.entries[1].frame_length = UINT64_MAX - t.entries[1].frame_offset + 1; },
       .error = overflow},
      {.name = "one byte more than declared", .shape = [](Frames&, ChunkedToc& t) { t.entries[1].raw_length -= 1; },
       .error = "chunked stream decompressed to more bytes than the TOC declares"},
      {.name = "one byte less than declared", .shape = [](Frames&, ChunkedToc& t) { t.entries[1].raw_length += 1; },
       .error = "chunked stream decompressed to 567 bytes, TOC declares 568"},
      {.name = "not a zstd frame",
       .shape = [](Frames& f, ChunkedToc& t) { f[0].bytes[0] ^= 1; t = toc_for(f); },
       .error = "decode chunked zstd stream: Unknown frame descriptor"},
      {.name = "frame cut short",
       .shape = [](Frames& f, ChunkedToc& t) { f[1].bytes.resize(20); t = toc_for(f); },
       .error = "decode chunked zstd stream: incomplete frame"},
      {.name = "no frames at all",
       .shape = [](Frames& f, ChunkedToc& t) { f.clear(); t = toc_for(f); },
       .error = "decode chunked zstd stream: incomplete frame"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frames and TOC are built afresh for each case, because the hooks change them in place.
    Frames frames = two_frames();
    ChunkedToc toc = toc_for(frames);
    if (c.shape) c.shape(frames, toc);
    // encode() refuses raw lengths above the cap, and value() would then throw, so such cases
    // patch the encoded payload instead. Wrong frame offsets and a wrong version do pass encode()
    // and can be set in the shape hook.
    std::string payload = toc.encode().value();
    if (c.payload) c.payload(payload);
    // Assembling after the payload hook gives the TOC frame the changed payload's length and the
    // annotation its digest. Otherwise the parser cases would stop at the digest mismatch and
    // never reach the parser.
    LayerParts layer = assemble_layer(frames, payload);
    if (c.layer) c.layer(layer);
    // Every change to the blob also changes its digest. Without this step nearly all cases would
    // end in the layer digest mismatch; those that test that very check set keep_digest.
    if (!c.keep_digest) layer.digest = sha256_digest(layer.blob);

    const auto decoded = decode_chunked_layer(layer.blob, layer.annotations, layer.digest);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().text();
      EXPECT_EQ(*decoded, two_frame_payload());
      continue;
    }
    ASSERT_FALSE(decoded);
    // The values for the placeholders are taken after all hooks have run, so they describe the
    // bytes the reader was given.
    std::string blob_digest = sha256_digest(layer.blob);
    std::string toc_digest = sha256_digest(payload);
    std::string upper_toc = toc_digest;
    std::transform(upper_toc.begin() + 7, upper_toc.end(), upper_toc.begin() + 7, ::toupper);
    // The prefix is cut off here because the case's text supplies its own upper-case one;
    // {TOC-DIGEST} above keeps the normal prefix.
    std::string upper_blob = blob_digest.substr(7);
    std::transform(upper_blob.begin(), upper_blob.end(), upper_blob.begin(), ::toupper);
    // Placeholders are matched with case, so {blob-digest} and {BLOB-DIGEST} are replaced
    // independently, and their order does not matter because no value contains a brace.
    std::string expected = replace_all(c.error, "{blob-size}", std::to_string(layer.blob.size()));
    expected = replace_all(expected, "{blob-digest}", blob_digest);
    expected = replace_all(expected, "{BLOB-DIGEST}", upper_blob);
    expected = replace_all(expected, "{toc-digest}", toc_digest);
    expected = replace_all(expected, "{TOC-DIGEST}", upper_toc);
    EXPECT_EQ(decoded.error().text(), expected);
    // The conversion to the application's error type must keep the text as it is, with the kind
    // Other.
    EXPECT_EQ(chunked_error_text(decoded.error()), AppError(AppErrorKind::Other, expected));
  }
}

// The first argument is the entry list and the second the length of the frame region; the result
// is the total raw length. An empty list passes for an empty region, so a layer without frames is
// only refused later, by the decoder, as the "no frames at all" case above shows.
TEST(ChunkedReader, TilingOfNoEntriesCoversOnlyAnEmptyRegion) {
  EXPECT_EQ(check_toc_tiling({}, 0), 0u);
  EXPECT_EQ(check_toc_tiling({}, 1), std::unexpected(ChunkedError(ChunkedError::TilingMismatch{})));
}

}  // namespace
}  // namespace qel::app
