// What the listener asks for every accepted request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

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
  // The same answer when it can be given at once, without waiting on anything; none sends the
  // question on to handle_request. Lets the listener answer most questions without starting a
  // task for them. The default answers nothing at once.
  virtual std::optional<DnsAnswer> answer_now(const DnsName& name, std::uint16_t type) {
    (void)name;
    (void)type;
    return std::nullopt;
  }
};

}  // namespace qel::dns
