/*
 * Feeds parse_token_response a table of JSON replies and checks what it reads and what it rejects,
 * down to the position named in one error message.
 */
#include "app/registry/token_response.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

TEST(RegistryTokenResponse, ReadsOneObjectStrictly) {
  const struct {
    const char* reply;
    bool ok;
    // The {} defaults let a rejected case stop after ok. In an accepted case nullopt means the
    // field must come back empty, which holds for a null as well as for a missing field.
    std::optional<std::string> token{};
    std::optional<std::string> access_token{};
    std::optional<std::uint64_t> expires_in{};
  } cases[] = {
      {R"({"token":"t","access_token":"a","expires_in":300,"issued_at":"2024-01-01T00:00:00Z"})",
       true, "t", "a", 300},
      {R"( {"access_token":"a"} )", true, std::nullopt, "a", std::nullopt},
      {R"({"token":null,"expires_in":null,"other":[1,{"x":2}]})", true, std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"expires_in":18446744073709551615})", true, std::nullopt, std::nullopt, UINT64_MAX},
      {R"({"token":"t","token":"u"})", false},
      {R"({"token":"t"} x)", false},
      {R"({"token":"t"}{})", false},
      {R"(["t","a",300])", false},
      {R"({"expires_in":-1})", false},
      {R"({"expires_in":1.5})", false},
      {R"({"token":7})", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto reply = parse_token_response(c.reply);
    ASSERT_EQ(reply.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(reply.error().message().empty());
      continue;
    }
    EXPECT_EQ(reply->token, c.token);
    EXPECT_EQ(reply->access_token, c.access_token);
    EXPECT_EQ(reply->expires_in, c.expires_in);
  }
  // Column 20 is the closing quote of the second key, so the duplicate is reported before its
  // value is read.
  EXPECT_EQ(parse_token_response(R"({"token":"t","token":"u"})").error().message(),
            "duplicate field `token` at line 1 column 20");
}

}  // namespace
}  // namespace qel::app
