/*
 * Takes WWW-Authenticate values apart in four stages, each with its own test. A single key=value
 * piece is split and unquoted by parse_auth_param; a whole header value becomes a list of
 * challenges; a scheme with its parameters is classified as Basic, Bearer or neither; and
 * bearer_challenge picks one challenge out of a response's headers. Input that can't be used is
 * expected to drop out quietly, as an empty result, instead of raising an error.
 */
#include "app/registry/challenge.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

using Param = std::optional<std::pair<std::string, std::string>>;

TEST(RegistryChallenge, AuthParamsAreUnquotedAndKeysChecked) {
  // The split is at the first equals sign, so "realm=a=b" gives "a=b". Keys are trimmed and
  // lowered, and may hold underscores and hyphens but no dot. A missing closing quote is
  // tolerated, and a lone backslash at the end is dropped.
  const struct {
    const char* text;
    Param param;
  } cases[] = {
      {"realm=plain", std::pair{"realm", "plain"}},
      {" ReAlM = \"quoted value\" ", std::pair{"realm", "quoted value"}},
      {"scope=\"a,b\"", std::pair{"scope", "a,b"}},
      {R"(realm="say \"hi\"")", std::pair{"realm", R"(say "hi")"}},
      {R"(realm="back\\slash")", std::pair{"realm", R"(back\slash)"}},
      {R"(realm="unterminated)", std::pair{"realm", "unterminated"}},
      {R"(realm="trailing\)", std::pair{"realm", "trailing"}},
      {"realm=\"", std::pair{"realm", ""}},
      {"realm=", std::pair{"realm", ""}},
      {"realm=a=b", std::pair{"realm", "a=b"}},
      {"x_y-z=1", std::pair{"x_y-z", "1"}},
      {"dotted.key=1", std::nullopt},
      {"=value", std::nullopt},
      {"novalue", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_auth_param(c.text), c.param);
  }
}

TEST(RegistryChallenge, HeaderValuesGiveTheChallengesInOrder) {
  // The scope contains a comma, so a parser that split the header at commas without minding quotes
  // would break it in two.
  const BearerChallenge docker{.realm = "https://auth.example/token",
                               .service = "registry.example",
                               .scope = "repository:a/b:pull,push"};
  // A Bearer challenge without a realm is left out, but an empty realm is enough to keep it. A
  // malformed parameter is dropped without taking its challenge along.
  const struct {
    const char* value;
    std::vector<AuthChallenge> challenges;
  } cases[] = {
      {R"(Basic realm="x", Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull,push")",
       {BasicChallenge{}, docker}},
      {R"(bearer REALM="https://auth.example/token", Service=registry.example, scope="repository:a/b:pull,push")",
       {docker}},
      // Later parameters replace earlier ones; an empty realm still counts.
      {R"(Bearer realm="a", realm="", scope="s1", scope="s2")",
       {BearerChallenge{.realm = "", .scope = "s2"}}},
      // Parameters after another scheme belong to it and go with it.
      {R"(Bearer realm="r", Negotiate, service="lost")", {BearerChallenge{.realm = "r"}}},
      {R"(Bearer service="s")", {}},
      {R"(Bearer realm="r", dotted.key=1)", {BearerChallenge{.realm = "r"}}},
      {R"(Bearer realm="r\"q", scope="x")", {BearerChallenge{.realm = R"(r"q)", .scope = "x"}}},
      {"BASIC", {BasicChallenge{}}},
      {"realm=orphan, Basic", {BasicChallenge{}}},
      {" , ,", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_www_authenticate(c.value), c.challenges);
  }
}

TEST(RegistryChallenge, SchemesAreClassifiedCaseBlind) {
  // The realm of a Basic challenge is not kept, so this equals an empty BasicChallenge.
  EXPECT_EQ(classify_challenge({.scheme = "bAsIc", .params = {{"realm", "x"}}}),
            AuthChallenge(BasicChallenge{}));
  EXPECT_EQ(classify_challenge({.scheme = "Bearer", .params = {{"realm", "r"}, {"other", "o"}}}),
            AuthChallenge(BearerChallenge{.realm = "r"}));
  EXPECT_EQ(classify_challenge({.scheme = "Bearer", .params = {{"service", "s"}}}), std::nullopt);
  EXPECT_EQ(classify_challenge({.scheme = "Digest", .params = {{"realm", "r"}}}), std::nullopt);
}

TEST(RegistryChallenge, BearerWinsOverBasicAcrossHeaders) {
  // The control byte row passes a length of 17, which is 16 visible characters plus the \x01. That
  // value is skipped, and with no other header left the result is empty.
  const struct {
    const char* name;
    std::vector<http::HttpHeader> headers;
    std::optional<AuthChallenge> challenge;
  } cases[] = {
      {"bearer in a later header",
       {{"www-authenticate", "Basic realm=\"b\""}, {"www-authenticate", "Bearer realm=\"r\""}},
       BearerChallenge{.realm = "r"}},
      {"first bearer",
       {{"www-authenticate", "Bearer realm=\"1\", Bearer realm=\"2\""}},
       BearerChallenge{.realm = "1"}},
      {"basic only", {{"www-authenticate", "Basic realm=\"b\""}}, BasicChallenge{}},
      {"no usable challenge", {{"www-authenticate", "Bearer scope=\"x\""}}, std::nullopt},
      {"no header", {{"content-type", "text/plain"}}, std::nullopt},
      {"a value with a byte above 0x7E is skipped whole",
       {{"www-authenticate", "Bearer realm=\"caf\xC3\xA9\""}, {"www-authenticate", "Basic"}},
       BasicChallenge{}},
      {"a control byte too",
       {{"www-authenticate", std::string("Bearer realm=\"r\"\x01", 17)}},
       std::nullopt},
      {"tabs are plain text",
       {{"www-authenticate", "Bearer\trealm=\"r\""}},
       BearerChallenge{.realm = "r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bearer_challenge(c.headers), c.challenge);
  }
}

}  // namespace
}  // namespace qel::app
