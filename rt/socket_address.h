// An IP address and port written in numeric form, as the command line gives bind addresses.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::rt {

struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;

  // "127.0.0.1:53" or "[::1]:53".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Accepts an IPv4 address, ":" and a port, or an IPv6 address in square brackets, ":" and a
// port (0 to 65535, decimal digits only). Host names, a missing port and IPv6 zone suffixes
// ("%eth0") are refused.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// An IPv4 address in dotted decimal or an IPv6 address in its text form, alone: a port,
// brackets, a prefix length or a zone suffix ("%eth0") is refused.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

}  // namespace qel::rt
