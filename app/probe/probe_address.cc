/*
 * Writes a probe's settings out as a URL and reads such a URL back into the parts a request needs.
 * The reader works left to right on one view, `rest`, cutting off scheme, host and port in turn
 * until only the target remains. It stops at the first part that does not fit, with an error
 * naming that part.
 */
#include "app/probe/probe_address.h"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>

#include "rt/url_scheme.h"

namespace qel::app {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// The byte is compared unsigned: where char is signed, bytes from 0x80 up would be negative, pass
// as below 0x20 and get every non-ASCII path refused.
bool is_space_or_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7f;
}

std::unexpected<Error> malformed(std::string_view what) {
  return fail("malformed URL: " + std::string(what));
}

}  // namespace

std::string probe_address(std::string_view host, std::uint16_t port, std::string_view path,
                          bool tls) {
  std::string out = tls ? "https://" : "http://";
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  out += path;
  return out;
}

Result<SplitAddress> split_probe_address(std::string_view address) {
  if (std::any_of(address.begin(), address.end(), is_space_or_control)) {
    return malformed("space or control character");
  }
  SplitAddress out;
  const auto url = rt::split_url_scheme(address);
  if (!url || (url->scheme != "https" && url->scheme != "http")) return malformed("scheme");
  out.tls = url->scheme == "https";
  std::string_view rest = url->rest;

  const std::size_t authority_start = address.size() - rest.size();
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return malformed("host");
    out.host = std::string(rest.substr(1, close - 1));
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(out.host, ec);
    if (ec) return malformed("host");
    rest.remove_prefix(close + 1);
  } else {
    const auto end = std::find_if_not(rest.begin(), rest.end(), is_name_char);
    out.host = std::string(rest.begin(), end);
    if (out.host.empty()) return malformed("host");
    rest.remove_prefix(out.host.size());
  }

  if (!rest.starts_with(':')) return malformed("port");
  rest.remove_prefix(1);
  std::size_t digits = 0;
  unsigned long port = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    port = port * 10 + static_cast<unsigned long>(rest[digits] - '0');
    // Tested after each digit, so the value never passes 655359 and cannot overflow however many
    // digits follow. Leading zeros are accepted.
    if (port > 65535) return malformed("port");
    ++digits;
  }
  if (digits == 0) return malformed("port");
  out.port = static_cast<std::uint16_t>(port);
  rest.remove_prefix(digits);
  out.authority = std::string(address.substr(authority_start, address.size() - rest.size() - authority_start));

  // Catches a configured path without its slash: port 8080 and path "health" arrive here with
  // "health" left over.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return malformed("port");
  }
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest.front() == '?') out.target.push_back('/');
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : rest) {
    const auto b = static_cast<unsigned char>(c);
    // A "%" already in the path passes unchanged, so existing escapes are not escaped twice; the
    // UTF-8 bytes C3 A9 become "%C3%A9".
    if (b < 0x80) {
      out.target += c;
    } else {
      out.target += '%';
      out.target += kHex[b >> 4];
      out.target += kHex[b & 0xf];
    }
  }
  return out;
}

}  // namespace qel::app
