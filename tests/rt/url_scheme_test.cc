#include "rt/url_scheme.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::rt {
namespace {

TEST(UrlScheme, SplitsAtTheFirstSeparatorAfterAScheme) {
  const struct {
    std::string_view url;
    const char* scheme;  // nullptr: no scheme
    std::string_view rest;
  } cases[] = {
      {"https://h:443/p", "https", "h:443/p"},
      {"http://", "http", ""},
      {"wss://h/api/agent/grpc-ws", "wss", "h/api/agent/grpc-ws"},
      {"HTTPS://h", "HTTPS", "h"},  // kept as written: no caller knows it
      {"svn+ssh://h", "svn+ssh", "h"},
      {"http://h/next://x", "http", "h/next://x"},
      {"h:443", nullptr, ""},
      {"://h", nullptr, ""},
      {"1http://h", nullptr, ""},
      {"ht tp://h", nullptr, ""},
      {"a/b://h", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    const auto split = split_url_scheme(c.url);
    ASSERT_EQ(split.has_value(), c.scheme != nullptr);
    if (!split) continue;
    EXPECT_EQ(split->scheme, c.scheme);
    EXPECT_EQ(split->rest, c.rest);
  }
}

}  // namespace
}  // namespace qel::rt
