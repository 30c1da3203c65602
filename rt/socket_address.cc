/*
 * Splits the text at a colon, checks the port by hand and leaves the host to Boost.Asio's numeric
 * parsers, so no name is ever looked up. A failure at any step gives nullopt rather than an
 * exception.
 */
#include "rt/socket_address.h"

namespace qel::rt {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep value within 99999, so it cannot overflow before the range check:
  // "00053" passes as 53, "65536" fails there.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string SocketAddress::to_string() const {
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon, because an IPv6 host contains colons itself: "[::1]:53" splits into "[::1]"
  // and "53". Without brackets, "::1:53" leaves "::1", which the IPv4 parser refuses.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    return SocketAddress{v6, *port};
  }
  auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return SocketAddress{v4, *port};
}

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace qel::rt
