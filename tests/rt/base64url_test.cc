#include "rt/base64url.h"

#include <gtest/gtest.h>

namespace qel::rt {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64url, EncodesWithoutPaddingAndRoundTrips) {
  const struct {
    std::string_view plain, encoded;
  } cases[] = {{"", ""},           {"f", "Zg"},        {"fo", "Zm8"},
               {"foo", "Zm9v"},    {"foob", "Zm9vYg"}, {"foobar", "Zm9vYmFy"},
               {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64url_encode(bytes_of(c.plain)), c.encoded);
    auto decoded = base64url_decode(c.encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes_of(c.plain));
  }
}

TEST(Base64url, DecodingIsStrict) {
  const std::string_view refused[] = {
      "Zg==",   // padding
      "Zm8=",   // padding
      "+_8",    // standard alphabet
      "-/8",    // standard alphabet
      "Z",      // a length no byte string has
      "Zh",     // unused low bits set ("Zg" is the only text for "f")
      "Zm9",    // unused low bits set
      "Zm 9v",  // white space inside
  };
  for (auto text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64url_decode(text).has_value());
  }
}

}  // namespace
}  // namespace qel::rt
