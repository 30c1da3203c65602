#include "agent/server/transport/server_url.h"

#include <gtest/gtest.h>

namespace qel::agent {
namespace {

TEST(ParseServerUrl, AcceptedSchemes) {
  const struct {
    std::string_view url;
    std::string_view authority;
    std::string_view tunnel_url;
    bool use_tls;
    bool names_tunnel;
  } cases[] = {
      {"https://h.example:8443/base/path?x=1#f", "h.example:8443",
       "wss://h.example:8443/api/agent/grpc-ws", true, false},
      {"HTTPS://h.example", "h.example", "wss://h.example/api/agent/grpc-ws", true, false},
      {"http://10.0.0.1:8080/", "10.0.0.1:8080", "ws://10.0.0.1:8080/api/agent/grpc-ws", false,
       false},
      {"wss://h.example", "h.example", "wss://h.example/api/agent/grpc-ws", true, true},
      {"ws://[::1]:9000/x", "[::1]:9000", "ws://[::1]:9000/api/agent/grpc-ws", false, true},
      {"https://user:pw@h:1", "user:pw@h:1", "wss://user:pw@h:1/api/agent/grpc-ws", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_server_url(c.url);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->tunnel_url, c.tunnel_url);
    EXPECT_EQ(t->use_tls, c.use_tls);
    EXPECT_EQ(t->names_tunnel, c.names_tunnel);
  }
}

TEST(ParseServerUrl, Refusals) {
  const struct {
    std::string_view url;
    std::string_view error;
  } cases[] = {
      {"WSS://h.example", "unsupported scheme WSS"},
      {"ftp://h.example", "unsupported scheme ftp"},
      {"h.example:8443", "unsupported scheme "},
      {"https://", "missing authority"},
      {"https:///path", "missing authority"},
      {"https://h ost", "invalid uri character"},
      {"", "empty string"},
      {"1http://h", "invalid format"},
      {"https://h:99999", "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_server_url(c.url);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST(SplitAuthority, HostAndPort) {
  const struct {
    std::string_view authority;
    std::uint16_t default_port;
    std::string_view host;
    std::string_view host_field;
    std::uint16_t port;
  } cases[] = {
      {"h.example", 443, "h.example", "h.example", 443},
      {"h.example:8443", 443, "h.example", "h.example:8443", 8443},
      {"u:p@h.example:80", 443, "h.example", "h.example:80", 80},
      {"[::1]", 80, "::1", "[::1]", 80},
      {"[::1]:9", 80, "::1", "[::1]:9", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    auto hp = split_authority(c.authority, c.default_port);
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->host_field, c.host_field);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(RedactUrl, HidesOnlyThePassword) {
  const struct {
    std::string_view url;
    std::string_view shown;
  } cases[] = {
      {"https://user:secret@h.example:8443/p", "https://user:***@h.example:8443/p"},
      {"wss://user:se:cret@h/x", "wss://user:***@h/x"},
      {"https://user@h.example", "https://user@h.example"},
      {"https://h.example/a@b", "https://h.example/a@b"},
      {"user:secret@h.example:80", "user:***@h.example:80"},
      {"https://h.example", "https://h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.shown);
  }
}

}  // namespace
}  // namespace qel::agent
