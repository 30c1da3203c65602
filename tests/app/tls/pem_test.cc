/*
 * Encodes byte strings of several sizes with pem_encode, splits the text at CR LF by hand to check
 * its markers and line lengths, then has first_pem_block read it back to the same bytes.
 */
#include "app/tls/pem.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/tls/leaf_certificate.h"

namespace qel::app {
namespace {

TEST(PemEncode, SixtyFourCharacterLinesEndingCrLf) {
  const struct {
    std::size_t bytes;
    // Base64 turns 3 bytes into 4 characters, so 48 bytes fill one line of 64. With 49, the byte
    // left over is padded to a second line of 4; 0 bytes give no body line.
    std::vector<std::size_t> body_lines;  // lengths
  } cases[] = {{0, {}}, {1, {4}}, {48, {64}}, {49, {64, 4}}, {96, {64, 64}}, {100, {64, 64, 8}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<std::uint8_t> der(c.bytes);
    for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 37 + 1);
    const auto pem = pem_encode("TEST BLOCK", der);

    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < pem.size()) {
      const auto end = pem.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << "every line, the last included, ends CR LF";
      lines.push_back(pem.substr(at, end - at));
      at = end + 2;
    }
    ASSERT_EQ(lines.size(), c.body_lines.size() + 2);
    EXPECT_EQ(lines.front(), "-----BEGIN TEST BLOCK-----");
    EXPECT_EQ(lines.back(), "-----END TEST BLOCK-----");
    for (std::size_t i = 0; i < c.body_lines.size(); ++i) {
      EXPECT_EQ(lines[i + 1].size(), c.body_lines[i]);
      // The split consumes only CR LF pairs, so a lone LF would still sit inside a line.
      EXPECT_EQ(lines[i + 1].find('\n'), std::string::npos);
    }
    // The leaf reader reads it back to the same bytes.
    auto back = first_pem_block(pem);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, der);
  }
}

}  // namespace
}  // namespace qel::app
