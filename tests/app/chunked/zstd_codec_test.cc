#include "app/chunked/zstd_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chunked/frames.h"
#include "app/chunked/reader.h"
#include "app/chunked/writer.h"
#include "tests/app/chunked/layer_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

using testing::FrameSpec;
using testing::read_file;
using testing::write_file;

// Runs a shell command line; its output goes to files, never to the pipes of the runner.
void shell(const std::string& command) {
  const auto result = test::run_process({"/bin/sh", "-c", command});
  ASSERT_EQ(result.exit_code, 0) << command << ": " << result.err;
}

// The zstd command's frame of `input`, made with `options`; its input comes from a pipe, so
// the frame does not declare its content size.
std::string cli_frame(const test::TempDir& dir, const std::string& input, const std::string& options) {
  write_file(dir / "in", input);
  shell("cat '" + (dir / "in").string() + "' | zstd -q " + options + " -c > '" + (dir / "out").string() + "'");
  return read_file(dir / "out");
}

TEST(ChunkedZstd, CommandDecodesOurBlobSkippingTheToc) {
  const std::string payload = testing::text_like(200'000, 1) + testing::random_bytes(100'000, 2) +
                              testing::text_like(150'000, 3);
  const auto layer = encode_chunked_layer(payload, {}, {.chunk_sizes = {16'384, 65'536, 196'608}});
  ASSERT_TRUE(layer) << layer.error().text();
  bool saw_compressed = false, saw_raw = false;
  for (const TocEntry& entry : layer->toc.entries) (entry.compressed ? saw_compressed : saw_raw) = true;
  EXPECT_TRUE(saw_compressed && saw_raw);

  test::TempDir dir;
  write_file(dir / "blob", layer->blob);
  shell("zstd -q -dc '" + (dir / "blob").string() + "' > '" + (dir / "out").string() + "'");
  EXPECT_TRUE(read_file(dir / "out") == payload);
}

TEST(ChunkedZstd, FramesOfTheCommandDecodeUnderOurToc) {
  test::TempDir dir;
  const std::vector<std::string> pieces = {testing::text_like(70'000, 4), testing::random_bytes(5'000, 5),
                                           testing::text_like(300'000, 6)};
  std::vector<FrameSpec> frames;
  std::string payload;
  for (const std::string& piece : pieces) {
    frames.push_back({cli_frame(dir, piece, "-3"), static_cast<std::uint32_t>(piece.size()), true});
    payload += piece;
  }
  const auto layer = testing::assemble_layer(frames);
  const auto decoded = decode_chunked_layer(layer.blob, layer.annotations, layer.digest);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_TRUE(*decoded == payload);
}

TEST(ChunkedZstd, WindowAbove32MiBIsRefused) {
  test::TempDir dir;
  const std::string input = testing::random_bytes(300'000, 7);
  const struct {
    std::string options;
    std::string error;
  } cases[] = {
      {"--long=27", "decode chunked zstd stream: Frame requires too much memory for decoding"},
      {"--long=25", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const auto layer = testing::assemble_layer({{cli_frame(dir, input, c.options), 300'000, true}});
    const auto decoded = decode_chunked_layer(layer.blob, layer.annotations, layer.digest);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().text();
      EXPECT_TRUE(*decoded == input);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().text(), c.error);
    }
  }
}

// A frame that declares its content size is decoded in one pass when the output has room for
// it; the window it declares is checked all the same.
TEST(ChunkedZstd, WindowLimitHoldsForFramesThatDeclareTheirSize) {
  const std::string content = testing::random_bytes(300, 9);
  const auto frame = [&](char window_descriptor) {
    // Magic, header descriptor 0x40 (2-byte content size, a window descriptor), the window
    // descriptor, content size 300 (stored less 256), one raw last block of 300 bytes.
    return testing::from_hex("28b52ffd40") + window_descriptor + testing::from_hex("2c00" "610900") + content;
  };
  const ChunkedError too_large = ChunkedError::ZstdStream{"Frame requires too much memory for decoding"};
  EXPECT_EQ(decode_frame_region(frame('\x80'), 300).error(), too_large);  // 64 MiB
  EXPECT_EQ(decode_frame_region(raw_zstd_frame("x") + frame('\x80'), 301).error(), too_large);
  EXPECT_EQ(decode_frame_region(frame('\x78'), 300).value(), content);  // 32 MiB
}

TEST(ChunkedZstd, RegionThatStopsShortOfAFrameEndIsIncomplete) {
  test::TempDir dir;
  const std::string input = testing::text_like(100'000, 8);
  const std::string frame = cli_frame(dir, input, "-3");
  const ChunkedError incomplete = ChunkedError::ZstdStream{"incomplete frame"};
  EXPECT_EQ(decode_frame_region("", 0).error(), incomplete);
  EXPECT_EQ(decode_frame_region(frame.substr(0, frame.size() / 2), input.size()).error(), incomplete);
  EXPECT_EQ(decode_frame_region(frame.substr(0, frame.size() - 1), input.size()).error(), incomplete);
  // A whole frame, then the first bytes of another.
  EXPECT_EQ(decode_frame_region(frame + frame.substr(0, 3), input.size()).error(), incomplete);
  EXPECT_EQ(decode_frame_region(frame, input.size()).value(), input);
}

// Output held back inside the decoder after the input is used up still comes out, in
// 128 KiB pieces, and the first byte beyond the declared length stops the decode.
TEST(ChunkedZstd, LengthIsCheckedAcrossPieces) {
  const std::string zeros(1'000'000, '\0');
  const std::string frame = zstd_compress(zeros, 3).value();
  ASSERT_LT(frame.size(), 1'000u);
  const std::string region = frame + raw_zstd_frame("tail") + frame;
  const std::string payload = zeros + "tail" + zeros;
  EXPECT_TRUE(decode_frame_region(region, payload.size()).value() == payload);
  EXPECT_EQ(decode_frame_region(region, payload.size() - 1).error(),
            ChunkedError(ChunkedError::StreamTooLong{}));
  EXPECT_EQ(decode_frame_region(region, payload.size() + 1).error(),
            ChunkedError(ChunkedError::StreamLengthMismatch{payload.size(), payload.size() + 1}));
}

}  // namespace
}  // namespace qel::app
