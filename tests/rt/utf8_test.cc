/*
 * Checks UTF-8 validation and the trimming of Unicode white space with tables of raw byte strings.
 * Characters are written as escapes so that the exact bytes under test are visible.
 */
#include "rt/utf8.h"

#include <gtest/gtest.h>

namespace qel::rt {
namespace {

// The refused rows each break a different rule. For instance "\xc0\xaf" spells "/" in two bytes
// where one is enough, so a decoder that only joined bits would accept it.
TEST(Utf8, ValidityFollowsTheStandard) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9t\xc3\xa9", true},  // é
      {"\xe2\x80\xa6", true},       // …
      {"\xf0\x9f\x98\x80", true},   // 4-byte character
      {"\xff", false},              // never valid
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x28\xa1", false},      // bad continuation
  };
  for (const auto& c : cases) {
    // PrintToString escapes bytes that are not printable, which keeps a failure message readable
    // for invalid input.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

// Trimming goes by whole characters at both ends and leaves inner spaces alone: "a b" keeps its
// space. Text made only of white space becomes empty.
TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const struct {
    std::string_view text, trimmed;
  } cases[] = {
      {" abc\r\n", "abc"},
      {"\t\v\f abc", "abc"},
      {"\xc2\xa0"
       "abc"
       "\xe3\x80\x80",
       "abc"},  // no-break space, ideographic space
      {"\xe2\x80\xa8"
       "a b"
       "\xc2\x85",
       "a b"},  // line separator, next line
      {"\xe2\x80\x8b"
       "abc",
       "\xe2\x80\x8b"
       "abc"},  // zero-width space is not white space
      {"  \n ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
  }
}

// Leading space stays, as " a b" shows. The row ending in "\xc3\xa9" checks that the last bytes of
// a kept character are not cut off.
TEST(Utf8, TrimsTrailingWhiteSpaceOnly) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {" a b \r\n", " a b"},
      {"x\xe3\x80\x80\xc2\xa0", "x"},  // ideographic space, no-break space
      {"\xc3\xa9 ", "\xc3\xa9"},
      {" \t", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim_trailing_unicode_whitespace(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace qel::rt
