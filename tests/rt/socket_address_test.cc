/*
 * Runs tables of texts through two parsers, one for an IP address with a port and one for an IP
 * address alone. A row names the expected to_string() result, or nullptr where the parser must
 * refuse.
 */
#include "rt/socket_address.h"

#include <gtest/gtest.h>

namespace qel::rt {
namespace {

// Neither parser may look up names or guess at short forms, so "localhost:53" and "127.1:53" are
// refused. Ports run from 0 to 65535: both ends appear as accepted rows, and 65536 is refused.
TEST(SocketAddress, AcceptsOnlyNumericAddressesWithAPort) {
  const struct {
    std::string_view text;
    const char* shown;  // nullptr: refused
  } cases[] = {
      {"127.86.0.53:53", "127.86.0.53:53"},
      {"127.0.0.1:5353", "127.0.0.1:5353"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:53", "[::1]:53"},
      {"[2001:db8::1]:65535", "[2001:db8::1]:65535"},
      {"localhost:53", nullptr},
      {"example.com:53", nullptr},
      {"127.0.0.1", nullptr},
      {"[::1]", nullptr},
      {"::1:53", nullptr},  // IPv6 needs brackets
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:+53", nullptr},
      {"127.0.0.1: 53", nullptr},
      {"127.1:53", nullptr},
      {"[fe80::1%eth0]:53", nullptr},
      {"[127.0.0.1]:53", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_socket_address(c.text);
    if (c.shown == nullptr) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      // The ASSERT ends the test before an empty result is dereferenced.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->to_string(), c.shown);
    }
  }
}

// Output is in normal form, not an echo of the input: "2001:DB8:0:0:0:0:0:5" comes back in lower
// case with its zeros folded, as "2001:db8::5". Brackets, ports, prefix lengths, zones and leading
// zeros are all refused here.
TEST(SocketAddress, PlainIpAddressesStandAlone) {
  const struct {
    std::string_view text;
    const char* shown;  // nullptr: refused
  } cases[] = {
      {"10.0.0.2", "10.0.0.2"},
      {"2001:DB8:0:0:0:0:0:5", "2001:db8::5"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"10.0.0.2:53", nullptr},
      {"10.0.0.0/8", nullptr},
      {"010.0.0.2", nullptr},
      {"10.2", nullptr},
      {" 10.0.0.2", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ip_address(c.text);
    if (c.shown == nullptr) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->to_string(), c.shown);
    }
  }
}

}  // namespace
}  // namespace qel::rt
