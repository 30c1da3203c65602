/*
 * Checks that cut_text returns text within a byte limit untouched and shortens longer text, ending
 * it with a marker that gives the original size. A table tries sizes around the limit, then a loop
 * shifts multi-byte characters across the cut.
 */
#include "log/cut_text.h"

#include <gtest/gtest.h>

#include <string>

#include "rt/utf8.h"

namespace qel::log {
namespace {

TEST(CutText, LongTextEndsWithTheMarkerWithinTheBoundOnACharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // four bytes
  // 24 bytes, three of them the ellipsis, so a limit of 64 leaves room for 40 bytes of text.
  const std::string kMarker65 = " \xe2\x80\xa6 [cut from 65 bytes]";
  const std::string kMarker1M = " \xe2\x80\xa6 [cut from 1048576 bytes]";
  const struct {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string expected;  // empty: the text comes back whole
  } cases[] = {
      {"short", "ready", 64, ""},
      {"exactly the bound", std::string(64, 'a'), 64, ""},
      {"one byte over", std::string(65, 'a'), 64,
       std::string(64 - kMarker65.size(), 'a') + kMarker65},
      {"a line of a mebibyte", std::string(1 << 20, 'x'), kMaxEventText,
       std::string(kMaxEventText - kMarker1M.size(), 'x') + kMarker1M},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string storage;
    const std::string_view out = cut_text(c.text, storage, c.limit);
    if (c.expected.empty()) {
      // Equal pointers show that the result is a view of the input, not a copy.
      EXPECT_EQ(out.data(), c.text.data());
      EXPECT_EQ(out.size(), c.text.size());
    } else {
      EXPECT_EQ(out, c.expected);
      EXPECT_LE(out.size(), c.limit);
    }
  }
  // Multi-byte characters straddling every possible cut point: never split, never over.
  for (const std::string& ch : {euro, smile}) {
    for (std::size_t lead = 0; lead < ch.size(); ++lead) {
      std::string text(lead, 'a');
      while (text.size() < 4096) text += ch;
      std::string storage;
      const std::string_view out = cut_text(text, storage, 200);
      SCOPED_TRACE(text.size());
      EXPECT_LE(out.size(), 200u);
      // Less than one character may be lost: for euro with lead 1, the 26-byte marker leaves 174
      // bytes, 1 + 57 * 3 = 172 are used, and 198 come out.
      EXPECT_GT(out.size(), 200u - ch.size());
      EXPECT_TRUE(rt::is_valid_utf8(out));
      EXPECT_TRUE(out.ends_with(" [cut from " + std::to_string(text.size()) + " bytes]"));
    }
  }
}

}  // namespace
}  // namespace qel::log
