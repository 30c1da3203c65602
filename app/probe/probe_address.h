// The address an HTTP probe requests, written as the probe's settings say and then read back
// strictly: only what the address plainly names is requested.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/result.h"

namespace qel::app {

// "http://" or "https://", the authority (a host holding ":" anywhere is put in square
// brackets) and the path exactly as configured: nothing is added, removed or escaped, so a
// path without a leading slash runs into the port digits.
std::string probe_address(std::string_view host, std::uint16_t port, std::string_view path,
                          bool tls);

struct SplitAddress {
  bool tls = false;
  std::string host;       // without brackets
  std::uint16_t port = 0;
  std::string authority;  // as written: the Host header
  std::string target;     // what the request line asks for

  friend bool operator==(const SplitAddress&, const SplitAddress&) = default;
};

// Host: an IPv6 literal in square brackets, or letters, digits, ".", "-" and "_" (an IPv4
// literal or a name). Port: ":" and decimal digits up to 65535. Target: the rest, which must
// be empty or begin with "/", "?" or "#"; "/" when empty, "/" put before a leading "?", the
// fragment dropped, bytes above 0x7f percent-encoded. A space or control character anywhere
// fails. Fails with "malformed URL: {what}".
Result<SplitAddress> split_probe_address(std::string_view address);

}  // namespace qel::app
