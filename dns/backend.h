// What the listener asks for every accepted request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "dns/record.h"

namespace qel::dns {

struct Query;
class ResponseWriter;

// Called concurrently from several requests at once; implementations guard their own state.
class DnsBackend {
 public:
  virtual ~DnsBackend() = default;
  // Whether responses carry RA; read after each answer is ready.
  virtual bool recursion_available() const = 0;
  // The answer to one question. `name` is in ASCII lower case; the class (IN or ANY) is not
  // passed, both are treated alike. Never fails: failures are answers with a response code.
  virtual boost::asio::awaitable<DnsAnswer> handle_request(DnsName name, std::uint16_t type) = 0;
  // The same answer written into `out` (response code, AA and records; the listener sets RA
  // and adds the OPT record) when it can be given at once, without waiting on anything, and
  // true; false, with nothing written, sends the question on to handle_request. Lets the
  // listener answer most questions in place, without a task or an allocation. The question's
  // class (IN or ANY) is screened already. The default answers nothing at once.
  virtual bool answer_now(const Query& query, ResponseWriter& out) {
    (void)query;
    (void)out;
    return false;
  }
};

}  // namespace qel::dns
