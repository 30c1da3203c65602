/*
 * Checks byte strings against lossy UTF-8 conversion, UTF-8 validation and the trimming of Unicode
 * white space.
 */
#include "rt/utf8.h"

#include <gtest/gtest.h>

namespace qel::rt {
namespace {

TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
  // Some literals are split because a hex escape would otherwise swallow a following letter such
  // as "A" or "b" as another digit.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                 // truncated sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    // Input is valid exactly when conversion leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, TrimsUnicodeSpaceAroundMultiByteText) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n x y \r"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0value\xE3\x80\x80"), "value");
  EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");
  // U+2003 between plain spaces is trimmed too, leaving nothing.
  EXPECT_EQ(trim_unicode_whitespace(" \xE2\x80\x83 "), "");
}

}  // namespace
}  // namespace qel::rt
