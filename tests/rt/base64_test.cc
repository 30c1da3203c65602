#include "rt/base64.h"

#include <gtest/gtest.h>

namespace qel::rt {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  const struct {
    std::string_view plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes_of(c.plain));
  }
}

TEST(Base64, DecodingIsStrict) {
  const std::string_view refused[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zm8",        // padding missing
      "Zg===",      // padding long
      "Zm9v====",   // a whole group of padding
      "====",       // padding alone
      "Zm9v=",      // padding after a full group
      "Z=g=",       // padding inside
      "-_8=",       // the URL alphabet
      "Zh==",       // unused low bits set ("Zg==" is the only text for "f")
      "Zm9=",       // unused low bits set
      "Zm9v YmFy",  // white space inside
      "Zm9v\n",     // a line end
      "Zm9vYmF",    // a length that is no multiple of four
  };
  for (auto text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode(text).has_value());
  }
}

}  // namespace
}  // namespace qel::rt
