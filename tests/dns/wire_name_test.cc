/*
 * Checks how a name in DNS wire form is read into labels and then matched against a zone. Literals
 * go through bytes() into read(), which returns the number of bytes taken, or 0 for a refusal; the
 * labels and labels_below() are then checked on the same object. Wire literals that hold a NUL
 * carry an explicit length, because a plain literal would end at the first one.
 */
#include "dns/wire_name.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qel::dns {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WireName, ReadsUncompressedNamesOnlyInLowerCase) {
  const std::string long_label(63, 'x');
  const struct {
    std::string what;
    std::string wire;
    std::size_t taken;       // 0: refused
    std::string labels;      // as read, joined by '|'
  } cases[] = {
      {"a name, then more bytes", std::string("\3Api\3Web\0\0\1", 11), 9, "api|web"},
      {"the root", std::string("\0", 1), 1, ""},
      {"other bytes kept, letters folded", std::string("\4\xC9Z_-\0", 6), 6, "\xC9z_-"},
      {"a 63-byte label", "\x3f" + long_label + std::string("\0", 1), 65, long_label},
      {"a compression pointer", std::string("\3api\xc0\x0c", 6), 0, ""},
      {"a label over 63 bytes", "\x40" + long_label + "x" + std::string("\0", 1), 0, ""},
      {"cut short", std::string("\3ap"), 0, ""},
      {"no root label", std::string("\3api"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WireName name;
    auto wire = bytes(c.wire);
    EXPECT_EQ(name.read(wire), c.taken);
    std::vector<std::string_view> labels;
    for (std::size_t i = 0; i < name.label_count(); ++i) labels.push_back(name.label(i));
    // A refused read leaves a fresh name without labels, so the joined text is empty. The root
    // gives the same empty text; only the count of bytes taken, 1 against 0, tells them apart.
    EXPECT_EQ(fmt::format("{}", fmt::join(labels, "|")), c.labels);
  }
  // 127 one-byte labels make 255 bytes, the most a name holds; one more is refused.
  std::string longest;
  // Each label takes two bytes, so 127 of them make 254 and the root byte brings the total to 255;
  // a 128th label would give 257.
  for (int i = 0; i < 127; ++i) longest += std::string("\1a");
  WireName name;
  EXPECT_EQ(name.read(bytes(longest + std::string("\0", 1))), 255u);
  EXPECT_EQ(name.label_count(), 127u);
  EXPECT_EQ(name.read(bytes(longest + std::string("\1a\0", 3))), 0u);
}

TEST(WireName, CountsTheLabelsBelowAZone) {
  WireName name;
  // The upper-case letter matters: the zones below are in lower case and match only because read()
  // folds the name.
  ASSERT_GT(name.read(bytes(std::string("\3api\3Web\4corp\0", 14))), 0u);
  auto zone = [](std::string_view wire, std::size_t labels) { return std::pair{bytes(wire), labels}; };
  const struct {
    std::pair<std::vector<std::uint8_t>, std::size_t> zone;
    // 0 means the name is the zone itself, nullopt that it does not lie in the zone at all.
    std::optional<std::size_t> below;
  } cases[] = {
      {zone(std::string_view("\4corp\0", 6), 1), 2},
      {zone(std::string_view("\3web\4corp\0", 10), 2), 1},
      {zone(std::string_view("\3api\3web\4corp\0", 14), 3), 0},
      {zone(std::string_view("\0", 1), 0), 3},
      {zone(std::string_view("\4orp\0", 5), 1), std::nullopt},       // a suffix of bytes, not of labels
      {zone(std::string_view("\2eb\4corp\0", 9), 2), std::nullopt},
      {zone(std::string_view("\1x\3api\3web\4corp\0", 16), 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(name.labels_below(c.zone.first, c.zone.second), c.below);
}

}  // namespace
}  // namespace qel::dns
