/*
 * Turns the text of a server URL into connection parameters and hides the password in a URL that
 * is to be shown. parse_server_url checks the characters and the scheme first, then cuts out the
 * authority, has split_authority test it and builds the tunnel URL from it. redact_url does its
 * own search instead of calling the parser, so it also handles text that the parser refuses. The
 * functions share no state.
 */
#include "agent/server/transport/server_url.h"

#include <algorithm>
#include <charconv>

namespace qel::agent {
namespace {

constexpr std::string_view kTunnelPath = "/api/agent/grpc-ws";

bool is_uri_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Where the authority after "scheme://" ends.
std::size_t authority_end(std::string_view rest) {
  auto end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? rest.size() : end;
}

}  // namespace

// User information is cut at the last '@', before the bracket test, so "u:p@[::1]:8443" is read as
// "[::1]:8443": host "::1", port 8443, while `host_field` keeps the brackets and the port.
Result<HostPort> split_authority(std::string_view authority, std::uint16_t default_port) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  HostPort out;
  out.host_field = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid authority");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid authority");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("missing host");
  out.host = std::string(host);
  out.port = default_port;
  // An empty port, as in "host:", counts as not written and leaves the default in place.
  if (!port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end pointer must be compared too: "80x"
    // parses as 80 but stops before the 'x' and is refused. 70000 fits `unsigned` and is caught by
    // the range test, before the narrowing cast could wrap it.
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
      return fail("invalid port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

Result<ServerTarget> parse_server_url(std::string_view url) {
  if (url.empty()) return fail("empty string");
  if (!std::all_of(url.begin(), url.end(), is_uri_char)) return fail("invalid uri character");
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("unsupported scheme ");
  std::string scheme(url.substr(0, sep));
  if (!is_scheme(scheme)) return fail("invalid format");
  // Like the HTTP URI parsers, report the two HTTP schemes in lower case; others as written.
  if (iequals(scheme, "http")) scheme = "http";
  if (iequals(scheme, "https")) scheme = "https";

  ServerTarget target;
  if (scheme == "https") {
    target.use_tls = true;
  } else if (scheme == "wss") {
    target.use_tls = target.names_tunnel = true;
  } else if (scheme == "ws") {
    target.names_tunnel = true;
  } else if (scheme != "http") {
    return fail("unsupported scheme " + scheme);
  }

  auto rest = url.substr(sep + 3);
  target.authority = std::string(rest.substr(0, authority_end(rest)));
  if (target.authority.empty()) return fail("missing authority");
  // Only validates host and port; the parts are dropped, so the default port of 0 reaches nobody.
  if (auto hp = split_authority(target.authority, 0); !hp) return std::unexpected(hp.error());
  target.tunnel_url = std::string(target.use_tls ? "wss" : "ws") + "://" + target.authority +
                      std::string(kTunnelPath);
  return target;
}

std::string redact_url(std::string_view url) {
  auto sep = url.find("://");
  std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  auto rest = url.substr(start);
  auto authority = rest.substr(0, authority_end(rest));
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace qel::agent
