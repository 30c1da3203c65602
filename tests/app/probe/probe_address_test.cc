#include "app/probe/probe_address.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

TEST(ProbeAddress, WrittenAsConfigured) {
  const struct {
    std::string host;
    std::uint16_t port;
    std::string path;
    bool tls;
    std::string address;
  } cases[] = {
      {"127.0.0.1", 8080, "/healthz", false, "http://127.0.0.1:8080/healthz"},
      {"::1", 8443, "/healthz", true, "https://[::1]:8443/healthz"},
      {"fe80::1%eth0", 80, "/", false, "http://[fe80::1%eth0]:80/"},
      {"svc.local", 80, "healthz", false, "http://svc.local:80healthz"},
      {"[::1]", 80, "", false, "http://[[::1]]:80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_address(c.host, c.port, c.path, c.tls), c.address);
  }
}

// Ports 0 and 65535 are accepted and 99999 is not; a missing port is refused, not filled in from
// the scheme. A fragment is dropped from the target, yet its characters still count: the space in
// "#frag ment" refuses the whole address.
TEST(ProbeAddress, ReadBackStrictly) {
  const struct {
    std::string address;
    std::optional<SplitAddress> split;  // none: "malformed URL: {what}"
    std::string what = "";
  } cases[] = {
      {"http://127.0.0.1:8080/healthz", SplitAddress{false, "127.0.0.1", 8080, "127.0.0.1:8080", "/healthz"}},
      {"https://[::1]:8443/healthz", SplitAddress{true, "::1", 8443, "[::1]:8443", "/healthz"}},
      {"http://svc-1.internal_x:0", SplitAddress{false, "svc-1.internal_x", 0, "svc-1.internal_x:0", "/"}},
      {"http://h:65535?ready", SplitAddress{false, "h", 65535, "h:65535", "/?ready"}},
      {"http://h:80/a?b#frag ment", std::nullopt, "space or control character"},
      {"http://h:80/a?b#frag", SplitAddress{false, "h", 80, "h:80", "/a?b"}},
      {"http://h:80#frag", SplitAddress{false, "h", 80, "h:80", "/"}},
      {"http://h:80/caf\xc3\xa9", SplitAddress{false, "h", 80, "h:80", "/caf%C3%A9"}},
      {"http://h:8080healthz", std::nullopt, "port"},
      {"http://h:99999/", std::nullopt, "port"},
      {"http://h:/", std::nullopt, "port"},
      {"http://h/", std::nullopt, "port"},
      {"http://h:80@evil.example/", std::nullopt, "port"},
      {"http://user@h:80/", std::nullopt, "port"},
      {"http://[[::1]]:80/", std::nullopt, "host"},
      {"http://[127.0.0.1]:80/", std::nullopt, "host"},
      {"http://[::1:80/", std::nullopt, "host"},
      {"http://:80/", std::nullopt, "host"},
      {"http://h:80/a\tb", std::nullopt, "space or control character"},
      {"http://h:80/a\x7f", std::nullopt, "space or control character"},
      {"ftp://h:80/", std::nullopt, "scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto split = split_probe_address(c.address);
    if (c.split) {
      // Ends the test at the first bad row, because the next line dereferences the result.
      ASSERT_TRUE(split) << split.error().message();
      EXPECT_EQ(*split, *c.split);
    } else {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().message(), "malformed URL: " + c.what);
    }
  }
}

}  // namespace
}  // namespace qel::app
