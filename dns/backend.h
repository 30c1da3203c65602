// What the listener asks for every accepted request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "dns/record.h"

namespace qel::dns {

// Called concurrently from several requests at once; implementations guard their own state.
class DnsBackend {
 public:
  virtual ~DnsBackend() = default;
  // Whether responses carry RA; read after each answer is ready.
  virtual bool recursion_available() const = 0;
  // The answer to one question. `name` is in ASCII lower case; the class (IN or ANY) is not
  // passed, both are treated alike. Never fails: failures are answers with a response code.
  virtual boost::asio::awaitable<DnsAnswer> handle_request(DnsName name, std::uint16_t type) = 0;
};

}  // namespace qel::dns
