/*
 * Checks how a URL is split into scheme and rest, with each result flattened to one string so that
 * a table can compare it.
 */
#include "rt/url_scheme.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::rt {
namespace {

// "scheme | rest", or "none".
std::string split_text(std::string_view url) {
  const auto split = split_url_scheme(url);
  if (!split) return "none";
  return std::string(split->scheme) + " | " + std::string(split->rest);
}

TEST(UrlScheme, SplitsAtTheFirstSeparatorAfterAScheme) {
  const struct {
    std::string_view url;
    std::string_view split;
  } cases[] = {
      {"https://h:443/p", "https | h:443/p"},
      {"http://", "http | "},
      {"wss://h/api/agent/grpc-ws", "wss | h/api/agent/grpc-ws"},
      {"HTTPS://h", "HTTPS | h"},  // kept as written: no caller knows it
      {"svn+ssh://h", "svn+ssh | h"},
      {"http://h/next://x", "http | h/next://x"},
      {"h:443", "none"},
      {"://h", "none"},
      {"1http://h", "none"},
      {"ht tp://h", "none"},
      {"a/b://h", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    EXPECT_EQ(split_text(c.url), c.split);
  }
}

}  // namespace
}  // namespace qel::rt
