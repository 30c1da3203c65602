/*
 * Checks that sha256_digest in one call and a Sha256 fed byte by byte give the same prefixed text,
 * and that hex_lower keeps leading zeros.
 */
#include "app/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::app {
namespace {

TEST(Digest, KnownVectorsAndPiecewiseHashingAgree) {
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sha256_digest(c.input), c.digest);
    Sha256 piecewise;
    // The empty input skips this loop, so finish_digest is also checked without a single update.
    for (char ch : c.input) piecewise.update(std::string_view(&ch, 1));
    EXPECT_EQ(piecewise.finish_digest(), c.digest);
  }
  // 7 characters of "sha256:" plus 64 hex digits for 32 bytes.
  EXPECT_EQ(sha256_digest("").size(), 71u);
}

TEST(Digest, HexLowerWritesTwoLowerCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fabff");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace qel::app
