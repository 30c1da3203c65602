#include "app/names.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

TEST(SanitizeName, OneUnderscorePerCharacter) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"web-1.2_x", "web-1.2_x"},
      {"", ""},
      {"my app/v2", "my_app_v2"},
      {"caf\xc3\xa9", "caf_"},        // two-byte character
      {"\xe2\x82\xac", "_"},          // three bytes
      {"a\xf0\x9f\x98\x80z", "a_z"},  // four bytes
      {"\xff\xfe", "__"},             // malformed bytes count one each
      {"..", ".."},
      {"\x1b[2J", "__2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qel::app
